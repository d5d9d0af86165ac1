# Read by CTest after the test programs have listed their tests. The test programs' longest tests
# are given their usual length as a cost, so that a run with no timings of its own (every fresh
# build) starts them early instead of in the order of their programs, where the longest one started
# among the last and then ran on its own for most of a minute. (The tests that a fixture's cleanup
# waits for still come first.) CTest's own timings take over once a build has run its tests. A test
# that a build does not have is skipped.
# The window builds on trial run side by side, each for its trial and then 40 s more.
set_tests_properties(AppRelaunch.AWindowBuildIsKeptOnlyOnceItHasProvenItselfOverASession PROPERTIES COST 75)
set_tests_properties(AppRelaunch.AWindowBuildThatFailsBeforeItHasStartedIsRolledBack PROPERTIES COST 20)
# The add-on commands' random walk, about a minute of one core for each of its two mixes (it runs in
# the plain build, with the kill runs; scripts/addons_walk.sh runs any range of seeds for longer).
set_tests_properties(RandomWalk.ClicksAndReleasesKeepEveryModWholeAndThePlayersFiles
                     RandomWalk.TheMakersChangesKeepEveryModWholeAndThePlayersFiles PROPERTIES COST 300)
