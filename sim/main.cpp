// Placeholder until the virtual device lands.
int main() { return 0; }
