// QUELT_API marks what the engine library and the slim library export. Both are compiled with
// hidden visibility, so a class or function without it stays inside its library: programs see
// the classes and functions the public headers declare (their vtables and type information
// included, so that exceptions and dynamic casts work across the library boundary), and
// nothing else.
#pragma once

#define QUELT_API __attribute__((visibility("default")))
