// Entry point of the prime crawler.
int main() { return 0; }
