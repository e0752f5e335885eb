/* A library that is no module: it has no csm_init. */
int csm_something_else(void) { return 0; }
