// The 91 operation node classes, each from its parameter table (see <quelt/ops/op_node.hpp>).
//
// Every class lists its parameters once, in the field order of its model_graph_nodes
// parameter message, then its constructor variants (id and the parameters each receives, in
// argument order) and its descriptor step. Hash, equality, child lists, counting, type and
// operation names, the parameter message and the rebuilding factories all come from these
// tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "quelt/ops/op_node.hpp"

namespace quelt {

QUELT_PARAMS(AbsOp, (NodePtr, input))
QUELT_OP_CLASS(AbsOp) {
    QUELT_VARIANT(AbsOp, 0, input)
};

QUELT_PARAMS(AddOp, (NodePtr, input), (NodePtr, add_p), (float, add_f), (double, add_d),
                    (std::int32_t, add_i), (ml_core::ValueRangeEnum, norm))
QUELT_OP_CLASS(AddOp) {
    QUELT_VARIANT(AddOp, 0, input, add_p)
    QUELT_VARIANT(AddOp, 1, input, add_f)
    QUELT_VARIANT(AddOp, 2, input, add_d)
    QUELT_VARIANT(AddOp, 3, input, add_i)
    QUELT_VARIANT(AddOp, 4, input, add_d, norm)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(AlignImagesOp, (NodePtr, to_warp), (NodePtr, ref), (float, percentage_of_matches),
                            (std::int32_t, max_matches), (std::int32_t, min_matches))
QUELT_OP_CLASS(AlignImagesOp) {
    QUELT_VARIANT(AlignImagesOp, 0, to_warp, ref, percentage_of_matches, max_matches, min_matches)
};

QUELT_PARAMS(AlphaOverOp, (NodePtr, canvas), (NodePtr, input_with_alpha))
QUELT_OP_CLASS(AlphaOverOp) {
    QUELT_VARIANT(AlphaOverOp, 0, canvas, input_with_alpha)
};

QUELT_PARAMS(ArangeOp, (std::int32_t, range_begin), (std::int32_t, range_end), (ml_core::DeviceEnum, device),
                       (ml_core::DataTypeEnum, data_type))
QUELT_OP_CLASS(ArangeOp) {
    QUELT_VARIANT(ArangeOp, 0, range_begin, range_end, device, data_type)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(BracketsIndexOp, (NodePtr, input), (std::int32_t, dimension))
QUELT_OP_CLASS(BracketsIndexOp) {
    QUELT_VARIANT(BracketsIndexOp, 0, input, dimension)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(CVMatFromRGBOp, (std::int32_t, width), (std::int32_t, height), (std::uint8_t, r),
                             (std::uint8_t, g), (std::uint8_t, b))
QUELT_OP_CLASS(CVMatFromRGBOp) {
    QUELT_VARIANT(CVMatFromRGBOp, 0, width, height, r, g, b)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(CatOp, (NodeList, inputs), (std::int32_t, dimension), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(CatOp) {
    QUELT_VARIANT(CatOp, 0, inputs, dimension, color_format)
    QUELT_VARIANT(CatOp, 1, inputs, dimension)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(CheckerboardOp, (std::int32_t, width), (std::int32_t, height), (ml_core::DeviceEnum, device),
                             (ml_core::DataTypeEnum, data_type))
QUELT_OP_CLASS(CheckerboardOp) {
    QUELT_VARIANT(CheckerboardOp, 0, width, height, device, data_type)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ClampOp, (NodePtr, input), (double, min), (double, max))
QUELT_OP_CLASS(ClampOp) {
    QUELT_VARIANT(ClampOp, 0, input, min, max)
};

QUELT_PARAMS(CloneOp, (NodePtr, input))
QUELT_OP_CLASS(CloneOp) {
    QUELT_VARIANT(CloneOp, 0, input)
};

QUELT_PARAMS(ColorizeOp, (NodePtr, img), (std::int32_t, cv_color_map))
QUELT_OP_CLASS(ColorizeOp) {
    QUELT_VARIANT(ColorizeOp, 0, img, cv_color_map)
};

QUELT_PARAMS(ContiguousOp, (NodePtr, input))
QUELT_OP_CLASS(ContiguousOp) {
    QUELT_VARIANT(ContiguousOp, 0, input)
};

QUELT_PARAMS(CrashOp, (NodePtr, op))
QUELT_OP_CLASS(CrashOp) {
    QUELT_VARIANT(CrashOp, 0, op)
};

QUELT_PARAMS(DebugImageOp, (NodePtr, op), (std::string, string))
QUELT_OP_CLASS(DebugImageOp) {
    QUELT_VARIANT(DebugImageOp, 0, op, string)
};

QUELT_PARAMS(DebugValueOp, (NodePtr, op), (std::string, string))
QUELT_OP_CLASS(DebugValueOp) {
    QUELT_VARIANT(DebugValueOp, 0, op, string)
};

QUELT_PARAMS(DejitterOp, (NodePtr, inputs), (std::int32_t, rand_0), (std::int32_t, rand_1),
                         (std::int32_t, max_extension))
QUELT_OP_CLASS(DejitterOp) {
    QUELT_VARIANT(DejitterOp, 0, inputs, rand_0, rand_1, max_extension)
};

QUELT_PARAMS(DilateOp, (NodePtr, input), (std::int32_t, size))
QUELT_OP_CLASS(DilateOp) {
    QUELT_VARIANT(DilateOp, 0, input, size)
};

QUELT_PARAMS(DivOp, (NodePtr, input), (NodePtr, divisor_p), (float, divisor_f), (double, divisor_d))
QUELT_OP_CLASS(DivOp) {
    QUELT_VARIANT(DivOp, 0, input, divisor_p)
    QUELT_VARIANT(DivOp, 1, input, divisor_f)
    QUELT_VARIANT(DivOp, 2, input, divisor_d)
};

QUELT_PARAMS(DrawKeypointsOp, (NodePtr, img), (NodePtr, keypoints), (std::int32_t, upscale))
QUELT_OP_CLASS(DrawKeypointsOp) {
    QUELT_VARIANT(DrawKeypointsOp, 0, img, keypoints, upscale)
};

QUELT_PARAMS(DrawPointsOp, (NodePtr, input), (NodePtr, points), (float, max_w), (float, max_h),
                           (std::int32_t, downscale))
QUELT_OP_CLASS(DrawPointsOp) {
    QUELT_VARIANT(DrawPointsOp, 0, input, points, max_w, max_h, downscale)
};

QUELT_PARAMS(DrawRectanglesOp, (NodePtr, img), (NodePtr, bounding_boxes), (std::int32_t, r),
                               (std::int32_t, g), (std::int32_t, b), (std::int32_t, thickness))
QUELT_OP_CLASS(DrawRectanglesOp) {
    QUELT_VARIANT(DrawRectanglesOp, 0, img, bounding_boxes, r, g, b, thickness)
};

QUELT_PARAMS(EnsureOrderOp, (NodePtr, input), (ml_core::OrderEnum, order))
QUELT_OP_CLASS(EnsureOrderOp) {
    QUELT_VARIANT(EnsureOrderOp, 0, input, order)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ExpandOneDimNeighboursOp, (NodePtr, input), (std::int32_t, size))
QUELT_OP_CLASS(ExpandOneDimNeighboursOp) {
    QUELT_VARIANT(ExpandOneDimNeighboursOp, 0, input, size)
};

QUELT_PARAMS(ExtendMirrorOp, (NodePtr, input), (std::int32_t, direction), (std::int32_t, width))
QUELT_OP_CLASS(ExtendMirrorOp) {
    QUELT_VARIANT(ExtendMirrorOp, 0, input, direction, width)
};

QUELT_PARAMS(ExtendRepeatOp, (NodePtr, input), (std::int32_t, direction), (std::int32_t, width))
QUELT_OP_CLASS(ExtendRepeatOp) {
    QUELT_VARIANT(ExtendRepeatOp, 0, input, direction, width)
};

QUELT_PARAMS(FModOp, (NodePtr, input_0), (double, mod))
QUELT_OP_CLASS(FModOp) {
    QUELT_VARIANT(FModOp, 0, input_0, mod)
};

QUELT_PARAMS(FlipLROp, (NodePtr, inputs))
QUELT_OP_CLASS(FlipLROp) {
    QUELT_VARIANT(FlipLROp, 0, inputs)
};

QUELT_PARAMS(FlipOp, (NodePtr, inputs), (std::int32_t, dim))
QUELT_OP_CLASS(FlipOp) {
    QUELT_VARIANT(FlipOp, 0, inputs, dim)
};

QUELT_PARAMS(FromCVMatOp, (cv::Mat, cv_mat))
QUELT_OP_CLASS(FromCVMatOp) {
    QUELT_VARIANT(FromCVMatOp, 0, cv_mat)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromDeviceOp, (ml_core::DeviceEnum, device))
QUELT_OP_CLASS(FromDeviceOp) {
    QUELT_VARIANT(FromDeviceOp, 0, device)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromImageFileOp, (cv::Mat, mat), (std::string, path), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(FromImageFileOp) {
    QUELT_VARIANT(FromImageFileOp, 0, path)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromIntListOp, (Int64List, int_list))
QUELT_OP_CLASS(FromIntListOp) {
    QUELT_VARIANT(FromIntListOp, 0, int_list)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromIntOp, (std::int32_t, val))
QUELT_OP_CLASS(FromIntOp) {
    QUELT_VARIANT(FromIntOp, 0, val)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromNumberOp, (double, number), (ml_core::DeviceEnum, device))
QUELT_OP_CLASS(FromNumberOp) {
    QUELT_VARIANT(FromNumberOp, 0, number, device)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromRawMemoryFetcherOp, (FetcherPtr, memory_fetcher), (ml_core::DeviceEnum, device))
QUELT_OP_CLASS(FromRawMemoryFetcherOp) {
    QUELT_VARIANT(FromRawMemoryFetcherOp, 0, memory_fetcher, device)
    QUELT_OWN_DESCRIPTOR_RULE

    bool is_fetcher() override { return true; }
    // The fetcher's description of its data.
    std::string describe_data() override;
    // Asks the fetcher for its block.
    std::pair<ml_core::ReturnCode, std::shared_ptr<RawMemoryObject>> fetch() override;
};

QUELT_PARAMS(FromRawMemoryOp, (MemoryPtr, memory_object))
QUELT_OP_CLASS(FromRawMemoryOp) {
    QUELT_VARIANT(FromRawMemoryOp, 0, memory_object)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromSavedFileOp, (std::string, file_name), (ml_core::QueltHash, hash))
QUELT_OP_CLASS(FromSavedFileOp) {
    QUELT_VARIANT(FromSavedFileOp, 0, file_name, hash)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromSimpleValueOp, (bool, value_bool), (std::int32_t, value_int), (float, value_float),
                                (double, value_double))
QUELT_OP_CLASS(FromSimpleValueOp) {
    QUELT_VARIANT(FromSimpleValueOp, 0, value_bool)
    QUELT_VARIANT(FromSimpleValueOp, 1, value_int)
    QUELT_VARIANT(FromSimpleValueOp, 2, value_float)
    QUELT_VARIANT(FromSimpleValueOp, 3, value_double)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(FromTextOp, (std::string, text))
QUELT_OP_CLASS(FromTextOp) {
    QUELT_VARIANT(FromTextOp, 0, text)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(GEOp, (NodePtr, input), (double, val))
QUELT_OP_CLASS(GEOp) {
    QUELT_VARIANT(GEOp, 0, input, val)
};

QUELT_PARAMS(GaussianBlurOp, (NodePtr, input), (std::int32_t, size))
QUELT_OP_CLASS(GaussianBlurOp) {
    QUELT_VARIANT(GaussianBlurOp, 0, input, size)
};

QUELT_PARAMS(GridSampleOp, (NodePtr, input), (NodePtr, grid))
QUELT_OP_CLASS(GridSampleOp) {
    QUELT_VARIANT(GridSampleOp, 0, input, grid)
};

QUELT_PARAMS(IndexOp, (NodePtr, input), (IndexList, indices), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(IndexOp) {
    QUELT_VARIANT(IndexOp, 0, input, indices)
    QUELT_VARIANT(IndexOp, 1, input, indices, color_format)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(IndexPutOp, (NodePtr, input), (IndexList, indices), (NodePtr, val_p), (double, val_d),
                         (float, val_f), (std::int32_t, val_i))
QUELT_OP_CLASS(IndexPutOp) {
    QUELT_VARIANT(IndexPutOp, 0, input, indices, val_p)
    QUELT_VARIANT(IndexPutOp, 1, input, indices, val_d)
    QUELT_VARIANT(IndexPutOp, 2, input, indices, val_f)
    QUELT_VARIANT(IndexPutOp, 3, input, indices, val_i)
};

QUELT_PARAMS(InferenceOp, (std::string, model_ident), (ByteList, model_bytes), (NodeList, inputs),
                          (ml_core::InferenceArgsCollection, inference_args), (std::int32_t, return_index),
                          (std::string, method, "forward"), (std::string, payload_folder))
QUELT_OP_CLASS(InferenceOp) {
    QUELT_VARIANT(InferenceOp, 0, model_bytes, inputs, inference_args, return_index, payload_folder)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(Interpolate2DOp, (NodePtr, input), (std::int32_t, height), (std::int32_t, width),
                              (ml_core::Interpolation, interpolation), (bool, align_corners),
                              (bool, antialias))
QUELT_OP_CLASS(Interpolate2DOp) {
    QUELT_VARIANT(Interpolate2DOp, 0, input, height, width, interpolation, align_corners, antialias)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(InterpolateOp, (NodePtr, input), (double, fac), (ml_core::Interpolation, interpolation),
                            (bool, align_corners), (bool, antialias))
QUELT_OP_CLASS(InterpolateOp) {
    QUELT_VARIANT(InterpolateOp, 0, input, fac, interpolation, align_corners, antialias)
};

QUELT_PARAMS(JitterOp, (NodePtr, inputs), (std::int32_t, rand_0), (std::int32_t, rand_1),
                       (std::int32_t, max_extension), (ml_core::PADDING_MODE, padding_mode),
                       (bool, keep_size), (ml_core::Interpolation, interpolation))
QUELT_OP_CLASS(JitterOp) {
    QUELT_VARIANT(JitterOp, 0, inputs, rand_0, rand_1, max_extension, padding_mode, keep_size, interpolation)
};

QUELT_PARAMS(KeypointsOnImageOp, (NodePtr, input), (std::int32_t, max_matches))
QUELT_OP_CLASS(KeypointsOnImageOp) {
    QUELT_VARIANT(KeypointsOnImageOp, 0, input, max_matches)
};

QUELT_PARAMS(LEOp, (NodePtr, input), (double, val))
QUELT_OP_CLASS(LEOp) {
    QUELT_VARIANT(LEOp, 0, input, val)
};

QUELT_PARAMS(LutCubeOp, (std::int32_t, size))
QUELT_OP_CLASS(LutCubeOp) {
    QUELT_VARIANT(LutCubeOp, 0, size)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(MakeDivByNumberOp, (NodePtr, input), (std::int32_t, number))
QUELT_OP_CLASS(MakeDivByNumberOp) {
    QUELT_VARIANT(MakeDivByNumberOp, 0, input, number)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(MakeTensorListOp, (NodePtr, inputs))
QUELT_OP_CLASS(MakeTensorListOp) {
    QUELT_VARIANT(MakeTensorListOp, 0, inputs)
};

QUELT_PARAMS(MaxInTensorsOp, (NodePtr, input_0), (NodePtr, input_1))
QUELT_OP_CLASS(MaxInTensorsOp) {
    QUELT_VARIANT(MaxInTensorsOp, 0, input_0, input_1)
};

QUELT_PARAMS(MaxOp, (NodePtr, input))
QUELT_OP_CLASS(MaxOp) {
    QUELT_VARIANT(MaxOp, 0, input)
};

QUELT_PARAMS(MeanOp, (NodePtr, input))
QUELT_OP_CLASS(MeanOp) {
    QUELT_VARIANT(MeanOp, 0, input)
};

QUELT_PARAMS(MinOp, (NodePtr, input))
QUELT_OP_CLASS(MinOp) {
    QUELT_VARIANT(MinOp, 0, input)
};

QUELT_PARAMS(MulOp, (NodePtr, a), (NodePtr, b), (double, b_d))
QUELT_OP_CLASS(MulOp) {
    QUELT_VARIANT(MulOp, 0, a, b)
    QUELT_VARIANT(MulOp, 1, a, b_d)
};

QUELT_NO_PARAMS(NoneOp)
QUELT_OP_CLASS(NoneOp) {
    QUELT_EMPTY_VARIANT(NoneOp)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(NormOp, (NodePtr, input))
QUELT_OP_CLASS(NormOp) {
    QUELT_VARIANT(NormOp, 0, input)
};

QUELT_PARAMS(NormPredOp, (NodePtr, input), (double, from_min_d), (double, from_max_d), (double, to_min_d),
                         (double, to_max_d), (NodePtr, from_min_n), (NodePtr, from_max_n),
                         (NodePtr, to_min_n), (NodePtr, to_max_n))
QUELT_OP_CLASS(NormPredOp) {
    QUELT_VARIANT(NormPredOp, 0, input)
    QUELT_VARIANT(NormPredOp, 1, input, from_min_d, from_max_d, to_min_d, to_max_d)
    QUELT_VARIANT(NormPredOp, 2, input, from_min_n, from_max_n, to_min_n, to_max_n)
    QUELT_VARIANT(NormPredOp, 3, input, from_min_n, from_max_n, to_min_d, to_max_d)
    QUELT_VARIANT(NormPredOp, 4, input, from_min_d, from_max_d, to_min_n, to_max_n)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(NormalizeImagenetOp, (NodePtr, input))
QUELT_OP_CLASS(NormalizeImagenetOp) {
    QUELT_VARIANT(NormalizeImagenetOp, 0, input)
};

QUELT_PARAMS(NormalizeMinusOneOneOp, (NodePtr, input))
QUELT_OP_CLASS(NormalizeMinusOneOneOp) {
    QUELT_VARIANT(NormalizeMinusOneOneOp, 0, input)
};

QUELT_PARAMS(OneMinusOp, (NodePtr, input))
QUELT_OP_CLASS(OneMinusOp) {
    QUELT_VARIANT(OneMinusOp, 0, input)
};

QUELT_PARAMS(OnesOp, (Int64List, tensor), (ml_core::OrderEnum, tensor_order), (ml_core::DeviceEnum, device),
                     (ml_core::DataTypeEnum, dtype), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(OnesOp) {
    QUELT_VARIANT(OnesOp, 0, tensor, tensor_order, device, dtype, color_format)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(PadOp, (NodePtr, input), (Int64List, sizes), (ml_core::PADDING_MODE, pad_mode))
QUELT_OP_CLASS(PadOp) {
    QUELT_VARIANT(PadOp, 0, input, sizes, pad_mode)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(PasteIntoCanvasOP, (NodePtr, input), (std::int32_t, top), (std::int32_t, left),
                                (std::int32_t, bottom), (std::int32_t, right), (std::int32_t, canvas_width),
                                (std::int32_t, canvas_height))
QUELT_OP_CLASS(PasteIntoCanvasOP) {
    QUELT_VARIANT(PasteIntoCanvasOP, 0, input, top, left, bottom, right, canvas_width, canvas_height)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(PowOp, (NodePtr, input), (double, exponent))
QUELT_OP_CLASS(PowOp) {
    QUELT_VARIANT(PowOp, 0, input, exponent)
};

QUELT_PARAMS(PrepareForHostCopyOP, (NodePtr, input), (ml_core::DataTypeEnum, data_type),
                                   (ml_core::ColorFormatEnum, color_format),
                                   (ml_core::OrderEnum, tensor_order), (ml_core::ValueRangeEnum, norm),
                                   (ml_core::DeviceEnum, device))
QUELT_OP_CLASS(PrepareForHostCopyOP) {
    QUELT_VARIANT(PrepareForHostCopyOP, 0, input, data_type, color_format, tensor_order, norm, device)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(RandOp, (Int64List, sizes), (ml_core::OrderEnum, order), (ml_core::DeviceEnum, device),
                     (ml_core::DataTypeEnum, data_type), (ml_core::ColorFormatEnum, color_format),
                     (std::int32_t, seed))
QUELT_OP_CLASS(RandOp) {
    QUELT_VARIANT(RandOp, 0, sizes, order, device, data_type, color_format, seed)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(RemoveBorderPointsOp, (NodePtr, input_0), (NodePtr, input_1), (std::int32_t, max_w),
                                   (std::int32_t, max_h), (std::int32_t, border))
QUELT_OP_CLASS(RemoveBorderPointsOp) {
    QUELT_VARIANT(RemoveBorderPointsOp, 0, input_0, input_1, max_w, max_h, border)
};

QUELT_PARAMS(RepeatOp, (NodePtr, input), (Int64List, sizes), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(RepeatOp) {
    QUELT_VARIANT(RepeatOp, 0, input, sizes, color_format)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(SaveImageOp, (NodePtr, input), (std::string, filename))
QUELT_OP_CLASS(SaveImageOp) {
    QUELT_VARIANT(SaveImageOp, 0, input, filename)
};

QUELT_PARAMS(SaveLUTCubeOp, (NodePtr, input), (std::string, path), (std::int32_t, size))
QUELT_OP_CLASS(SaveLUTCubeOp) {
    QUELT_VARIANT(SaveLUTCubeOp, 0, input, path, size)
};

QUELT_PARAMS(SaveToFileOp, (NodePtr, input), (std::string, filename), (ml_core::QueltHash, hash))
QUELT_OP_CLASS(SaveToFileOp) {
    QUELT_VARIANT(SaveToFileOp, 0, input, filename, hash)
};

QUELT_PARAMS(SinOp, (NodePtr, input))
QUELT_OP_CLASS(SinOp) {
    QUELT_VARIANT(SinOp, 0, input)
};

QUELT_PARAMS(SleepAndPassTensor, (NodePtr, input), (std::int32_t, milliseconds))
QUELT_OP_CLASS(SleepAndPassTensor) {
    QUELT_VARIANT(SleepAndPassTensor, 0, input, milliseconds)
    QUELT_NO_DESCRIPTOR_RULE
};

QUELT_PARAMS(Smooth1D2ChannelsOp, (NodePtr, input), (std::int32_t, width))
QUELT_OP_CLASS(Smooth1D2ChannelsOp) {
    QUELT_VARIANT(Smooth1D2ChannelsOp, 0, input, width)
};

QUELT_PARAMS(SubOp, (NodePtr, input), (NodePtr, sub_p), (float, sub_f), (double, sub_d),
                    (std::int32_t, sub_i))
QUELT_OP_CLASS(SubOp) {
    QUELT_VARIANT(SubOp, 0, input, sub_p)
    QUELT_VARIANT(SubOp, 1, input, sub_f)
    QUELT_VARIANT(SubOp, 2, input, sub_d)
    QUELT_VARIANT(SubOp, 3, input, sub_i)
};

QUELT_PARAMS(SumOp, (NodePtr, input), (Int64List, sizes), (bool, keepdim))
QUELT_OP_CLASS(SumOp) {
    QUELT_VARIANT(SumOp, 0, input, sizes, keepdim)
};

QUELT_PARAMS(ToColorOp, (NodePtr, input), (ml_core::ColorFormatEnum, color_format),
                        (ml_core::LAB_NORMS, lab_norms))
QUELT_OP_CLASS(ToColorOp) {
    QUELT_VARIANT(ToColorOp, 0, input, color_format)
    QUELT_VARIANT(ToColorOp, 1, input, color_format, lab_norms)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ToDeviceOp, (NodePtr, input), (ml_core::DeviceEnum, device))
QUELT_OP_CLASS(ToDeviceOp) {
    QUELT_VARIANT(ToDeviceOp, 0, input, device)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ToTypeOp, (NodePtr, input), (ml_core::DataTypeEnum, data_type))
QUELT_OP_CLASS(ToTypeOp) {
    QUELT_VARIANT(ToTypeOp, 0, input, data_type)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ToValueRangeOp, (NodePtr, input), (ml_core::ValueRangeEnum, range))
QUELT_OP_CLASS(ToValueRangeOp) {
    QUELT_VARIANT(ToValueRangeOp, 0, input, range)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(TriangulatePointsOp, (NodePtr, points))
QUELT_OP_CLASS(TriangulatePointsOp) {
    QUELT_VARIANT(TriangulatePointsOp, 0, points)
};

QUELT_PARAMS(UnpremulOp, (NodePtr, input))
QUELT_OP_CLASS(UnpremulOp) {
    QUELT_VARIANT(UnpremulOp, 0, input)
};

QUELT_PARAMS(VectorBlurForward, (NodePtr, img), (NodePtr, vectors), (std::int32_t, samples),
                                (std::int32_t, upres), (double, count_fac), (double, filter_percentage))
QUELT_OP_CLASS(VectorBlurForward) {
    QUELT_VARIANT(VectorBlurForward, 0, img, vectors, samples, upres, count_fac, filter_percentage)
};

QUELT_PARAMS(ViewOp, (NodePtr, input), (Int64List, new_sizes), (ml_core::OrderEnum, order),
                     (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(ViewOp) {
    QUELT_VARIANT(ViewOp, 0, input, new_sizes, order, color_format)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(WriteTextOp, (std::string, text), (std::int32_t, width), (std::int32_t, height))
QUELT_OP_CLASS(WriteTextOp) {
    QUELT_VARIANT(WriteTextOp, 0, text, width, height)
    QUELT_OWN_DESCRIPTOR_RULE
};

QUELT_PARAMS(ZerosOp, (Int64List, sizes), (ml_core::OrderEnum, order), (ml_core::DeviceEnum, device),
                      (ml_core::DataTypeEnum, data_type), (ml_core::ColorFormatEnum, color_format))
QUELT_OP_CLASS(ZerosOp) {
    QUELT_VARIANT(ZerosOp, 0, sizes, order, device, data_type, color_format)
    QUELT_OWN_DESCRIPTOR_RULE
};

}  // namespace quelt

// X(Class) for each of the 91 classes, in name order (the registry of the factories).
#define QUELT_FOR_EACH_OP_CLASS(X) \
    X(AbsOp) X(AddOp) X(AlignImagesOp) X(AlphaOverOp) X(ArangeOp) X(BracketsIndexOp) X(CVMatFromRGBOp) X(CatOp) \
    X(CheckerboardOp) X(ClampOp) X(CloneOp) X(ColorizeOp) X(ContiguousOp) X(CrashOp) X(DebugImageOp) \
    X(DebugValueOp) X(DejitterOp) X(DilateOp) X(DivOp) X(DrawKeypointsOp) X(DrawPointsOp) X(DrawRectanglesOp) \
    X(EnsureOrderOp) X(ExpandOneDimNeighboursOp) X(ExtendMirrorOp) X(ExtendRepeatOp) X(FModOp) X(FlipLROp) \
    X(FlipOp) X(FromCVMatOp) X(FromDeviceOp) X(FromImageFileOp) X(FromIntListOp) X(FromIntOp) X(FromNumberOp) \
    X(FromRawMemoryFetcherOp) X(FromRawMemoryOp) X(FromSavedFileOp) X(FromSimpleValueOp) X(FromTextOp) X(GEOp) \
    X(GaussianBlurOp) X(GridSampleOp) X(IndexOp) X(IndexPutOp) X(InferenceOp) X(Interpolate2DOp) \
    X(InterpolateOp) X(JitterOp) X(KeypointsOnImageOp) X(LEOp) X(LutCubeOp) X(MakeDivByNumberOp) \
    X(MakeTensorListOp) X(MaxInTensorsOp) X(MaxOp) X(MeanOp) X(MinOp) X(MulOp) X(NoneOp) X(NormOp) \
    X(NormPredOp) X(NormalizeImagenetOp) X(NormalizeMinusOneOneOp) X(OneMinusOp) X(OnesOp) X(PadOp) \
    X(PasteIntoCanvasOP) X(PowOp) X(PrepareForHostCopyOP) X(RandOp) X(RemoveBorderPointsOp) X(RepeatOp) \
    X(SaveImageOp) X(SaveLUTCubeOp) X(SaveToFileOp) X(SinOp) X(SleepAndPassTensor) X(Smooth1D2ChannelsOp) \
    X(SubOp) X(SumOp) X(ToColorOp) X(ToDeviceOp) X(ToTypeOp) X(ToValueRangeOp) X(TriangulatePointsOp) \
    X(UnpremulOp) X(VectorBlurForward) X(ViewOp) X(WriteTextOp) X(ZerosOp)
