// The translation unit that makes the tests' precompiled headers; it has nothing of its own.
