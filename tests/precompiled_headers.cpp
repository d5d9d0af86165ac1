// The source of km_test_headers, the target that makes the test programs' shared precompiled
// header (tests/CMakeLists.txt). It has no code of its own.
