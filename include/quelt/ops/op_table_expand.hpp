// Expands the parameter table <quelt/ops/op_table.def> once with the row macros that the
// includer defined; rows it left undefined expand to nothing. All row macros are undefined
// afterwards, so the next expansion starts clean. Deliberately without an include guard.
#ifndef QUELT_OP_BEGIN
#define QUELT_OP_BEGIN(Class, Rule, ...)
#endif
#ifndef QUELT_OP_BEGIN_EMPTY
#define QUELT_OP_BEGIN_EMPTY(Class, Rule)
#endif
#ifndef QUELT_OP_VARIANT
#define QUELT_OP_VARIANT(Class, Id, ...)
#endif
#ifndef QUELT_OP_EMPTY_VARIANT
#define QUELT_OP_EMPTY_VARIANT(Class)
#endif
#ifndef QUELT_OP_FETCHER
#define QUELT_OP_FETCHER(Class)
#endif
#ifndef QUELT_OP_REQUEST_CACHE
#define QUELT_OP_REQUEST_CACHE(Class)
#endif
#ifndef QUELT_OP_WORKING_MEMORY
#define QUELT_OP_WORKING_MEMORY(Class)
#endif
#ifndef QUELT_OP_MESSAGE
#define QUELT_OP_MESSAGE(Class, Index)
#endif
#ifndef QUELT_OP_WIRE_TYPE
#define QUELT_OP_WIRE_TYPE(Class, name, type)
#endif
#ifndef QUELT_OP_OWN_REBUILD
#define QUELT_OP_OWN_REBUILD(Class, Id)
#endif
#ifndef QUELT_OP_END
#define QUELT_OP_END(Class)
#endif

#include "quelt/ops/op_table.def"

#undef QUELT_OP_BEGIN
#undef QUELT_OP_BEGIN_EMPTY
#undef QUELT_OP_VARIANT
#undef QUELT_OP_EMPTY_VARIANT
#undef QUELT_OP_FETCHER
#undef QUELT_OP_REQUEST_CACHE
#undef QUELT_OP_WORKING_MEMORY
#undef QUELT_OP_MESSAGE
#undef QUELT_OP_WIRE_TYPE
#undef QUELT_OP_OWN_REBUILD
#undef QUELT_OP_END
