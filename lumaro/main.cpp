// Entry point of the conversion service.
int main() { return 0; }
