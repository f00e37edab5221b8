float innerValue() {
    return 0.5;
}
