// Owns the precompiled header every test executable shares.
