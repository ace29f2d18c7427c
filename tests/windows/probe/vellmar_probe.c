/* A program that only carries a version resource naming the maker. */
int main(void) { return 0; }
