// Parts of idxrescue that tests and benchmarks use on their own.
#pragma once

#include <stdio.h>

#include <string>

// Removes the tree at path without following links (fd-relative walk).
// Entries that cannot be removed are reported and left; false when the
// tree could not be opened.
bool remove_tree(const std::string& path);

// Reads a number with the prompt text and default (NULL: none) from in,
// writing the prompt and complaints to out. False at end of input without
// a default.
bool read_number(FILE* in, FILE* out, const char* text, const char* dflt, std::string* value);
