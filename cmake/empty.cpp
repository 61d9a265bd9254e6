// Keeps the module library non-empty while its folders fill up.
