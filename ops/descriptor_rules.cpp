// The descriptor steps of the operation classes that have a rule of their own, and the other
// per-class members that are not identity operations.
#include "quelt/ops/nodes.hpp"

namespace quelt {

// Rules that start from the default rule (the first child's descriptor) and then adjust it.
void AddOp::infer_output_descriptor() { update_descriptor(); }
void RepeatOp::infer_output_descriptor() { update_descriptor(); }
void ToDeviceOp::infer_output_descriptor() { update_descriptor(); }

// The node's hash is the saved tensor's hash, never mixed from its type and parameters.
void FromSavedFileOp::infer_output_descriptor() {
    cached_hash = params.hash.value;
    hash_cached = true;
}

// Classes whose own descriptor rule is not written yet: their descriptor stays empty.
#define QUELT_PENDING_RULE(Class) \
    void Class::infer_output_descriptor() {}
QUELT_PENDING_RULE(ArangeOp)
QUELT_PENDING_RULE(BracketsIndexOp)
QUELT_PENDING_RULE(CVMatFromRGBOp)
QUELT_PENDING_RULE(CatOp)
QUELT_PENDING_RULE(CheckerboardOp)
QUELT_PENDING_RULE(EnsureOrderOp)
QUELT_PENDING_RULE(FromCVMatOp)
QUELT_PENDING_RULE(FromDeviceOp)
QUELT_PENDING_RULE(FromImageFileOp)
QUELT_PENDING_RULE(FromIntListOp)
QUELT_PENDING_RULE(FromIntOp)
QUELT_PENDING_RULE(FromNumberOp)
QUELT_PENDING_RULE(FromRawMemoryFetcherOp)
QUELT_PENDING_RULE(FromRawMemoryOp)
QUELT_PENDING_RULE(FromSimpleValueOp)
QUELT_PENDING_RULE(FromTextOp)
QUELT_PENDING_RULE(IndexOp)
QUELT_PENDING_RULE(InferenceOp)
QUELT_PENDING_RULE(Interpolate2DOp)
QUELT_PENDING_RULE(LutCubeOp)
QUELT_PENDING_RULE(MakeDivByNumberOp)
QUELT_PENDING_RULE(NoneOp)
QUELT_PENDING_RULE(NormPredOp)
QUELT_PENDING_RULE(OnesOp)
QUELT_PENDING_RULE(PadOp)
QUELT_PENDING_RULE(PasteIntoCanvasOP)
QUELT_PENDING_RULE(PrepareForHostCopyOP)
QUELT_PENDING_RULE(RandOp)
QUELT_PENDING_RULE(ToColorOp)
QUELT_PENDING_RULE(ToTypeOp)
QUELT_PENDING_RULE(ToValueRangeOp)
QUELT_PENDING_RULE(ViewOp)
QUELT_PENDING_RULE(WriteTextOp)
QUELT_PENDING_RULE(ZerosOp)
#undef QUELT_PENDING_RULE

std::string FromRawMemoryFetcherOp::describe_data() { return params.memory_fetcher.value->describe(); }

std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> FromRawMemoryFetcherOp::fetch() {
    return params.memory_fetcher.value->fetch();
}

}  // namespace quelt
