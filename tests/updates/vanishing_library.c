// A shared library that the relaunch tests' "new build" needs and that is not installed anywhere
// the loader looks: the program then ends with 127 before main, as a build made against a newer C
// library does.
int km_vanishing_answer(void) { return 42; }
