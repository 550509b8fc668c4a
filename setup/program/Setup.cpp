// The installer program block (being written).
int main() { return 0; }
