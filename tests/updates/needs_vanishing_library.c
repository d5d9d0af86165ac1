// Needs libkm_vanishing_library.so, which the loader cannot find (see vanishing_library.c).
int km_vanishing_answer(void);
int main(void) { return km_vanishing_answer() == 42 ? 0 : 1; }
