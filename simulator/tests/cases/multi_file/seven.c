/* Supplies a constant 7 from a plain C source. */
int seven(void) { return 7; }
