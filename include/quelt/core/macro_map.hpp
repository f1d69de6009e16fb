// QUELT_MAP(M, S, entries...): M(entry) for each entry, separated by S(). The operation and
// handle tables expand their rows with it; it depends on nothing, so build-time generators
// can include the tables too.
#pragma once

#define QUELT_MAP_1(M, S, x) M(x)
#define QUELT_MAP_2(M, S, x, ...) M(x) S() QUELT_MAP_1(M, S, __VA_ARGS__)
#define QUELT_MAP_3(M, S, x, ...) M(x) S() QUELT_MAP_2(M, S, __VA_ARGS__)
#define QUELT_MAP_4(M, S, x, ...) M(x) S() QUELT_MAP_3(M, S, __VA_ARGS__)
#define QUELT_MAP_5(M, S, x, ...) M(x) S() QUELT_MAP_4(M, S, __VA_ARGS__)
#define QUELT_MAP_6(M, S, x, ...) M(x) S() QUELT_MAP_5(M, S, __VA_ARGS__)
#define QUELT_MAP_7(M, S, x, ...) M(x) S() QUELT_MAP_6(M, S, __VA_ARGS__)
#define QUELT_MAP_8(M, S, x, ...) M(x) S() QUELT_MAP_7(M, S, __VA_ARGS__)
#define QUELT_MAP_9(M, S, x, ...) M(x) S() QUELT_MAP_8(M, S, __VA_ARGS__)
#define QUELT_MAP_10(M, S, x, ...) M(x) S() QUELT_MAP_9(M, S, __VA_ARGS__)
// 11 to 20 entries stop the build with this message; add QUELT_MAP_11... above when a row
// needs more.
#define QUELT_MAP_TOO_MANY(M, S, ...) _Pragma("GCC error \"QUELT_MAP takes at most 10 entries\"")
#define QUELT_MAP_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                       NAME, ...)                                                                                 \
    NAME
#define QUELT_MAP(M, S, ...)                                                                                           \
    QUELT_MAP_PICK(__VA_ARGS__, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY,        \
                   QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, QUELT_MAP_TOO_MANY, \
                   QUELT_MAP_TOO_MANY, QUELT_MAP_10, QUELT_MAP_9, QUELT_MAP_8, QUELT_MAP_7, QUELT_MAP_6, QUELT_MAP_5,  \
                   QUELT_MAP_4, QUELT_MAP_3, QUELT_MAP_2, QUELT_MAP_1)                                                 \
    (M, S, __VA_ARGS__)
#define QUELT_SEP_NONE()
#define QUELT_SEP_COMMA() ,
