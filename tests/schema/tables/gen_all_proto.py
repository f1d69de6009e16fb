#!/usr/bin/env python3
"""Writes all_proto.tsv, the expected descriptor of the operation parameter messages.

Each operation is listed once with its parameters in field order; the has-flag twin of
every parameter (field 2i, named is_<name>_set, same type and label) is added here, so a
reviewer compares one short line per operation instead of 2k rows.

    python3 gen_all_proto.py > all_proto.tsv
"""

import sys

# Short type codes -> (label, type, type full name). A trailing '*' marks a repeated field.
NODE = "model_graph.NodeId"
SCALARS = {"int32", "int64", "uint32", "uint64", "sint32", "fixed32", "float", "double",
           "bool", "string", "bytes"}
ENUMS = {
    "Device": "basic_types.Device",
    "DataType": "basic_types.DataTypeMessage",
    "Order": "basic_types.OrderMessage",
    "ColorFormat": "basic_types.ColorFormatMessage",
    "Range": "basic_types.NormalizationEnumMessage",
}
MESSAGES = {
    "node": NODE,
    "CvMat": "model_graph.CvMat",
    "QueltHash": "model_graph.QueltHash",
    "QueltIndexVec": "model_graph.QueltIndexVec",
    "RawMemoryObject": "model_graph.RawMemoryObject",
    "RawMemoryFetcher": "model_graph.RawMemoryFetcher",
    "InferenceArgs": "model_graph.InferenceArgsCollection",
    "LabNorms": "model_graph.LabNorms",
}

# Operations in declaration order; "name:type" per parameter.
OPERATIONS = [
    ("ArangeOp", "range_begin:int32 range_end:int32 device:Device data_type:DataType"),
    ("FromCVMatOp", "cv_mat:CvMat"),
    ("MakeDivByNumberOp", "input:node number:int32"),
    ("FromDeviceOp", "device:Device"),
    ("GridSampleOp", "input:node grid:node"),
    ("VectorBlurForward", "img:node vectors:node samples:int32 upres:int32 count_fac:double "
                          "filter_percentage:double"),
    ("FromTextOp", "text:string"),
    ("FromImageFileOp", "mat:CvMat path:string color_format:ColorFormat"),
    ("FromIntListOp", "int_list:int64*"),
    ("NoneOp", ""),
    ("FromIntOp", "val:int32"),
    ("OnesOp", "tensor:int64* tensor_order:Order device:Device dtype:DataType "
               "color_format:ColorFormat"),
    ("CheckerboardOp", "width:int32 height:int32 device:Device data_type:DataType"),
    ("FromNumberOp", "number:double device:Device"),
    ("Smooth1D2ChannelsOp", "input:node width:int32"),
    ("FromSimpleValueOp", "value_bool:bool value_int:int32 value_float:float value_double:double"),
    ("LutCubeOp", "size:int32"),
    ("KeypointsOnImageOp", "input:node max_matches:int32"),
    ("FromRawMemoryOp", "memory_object:RawMemoryObject"),
    ("PasteIntoCanvasOP", "input:node top:int32 left:int32 bottom:int32 right:int32 "
                          "canvas_width:int32 canvas_height:int32"),
    ("PrepareForHostCopyOP", "input:node data_type:DataType color_format:ColorFormat "
                             "tensor_order:Order norm:Range device:Device"),
    ("CVMatFromRGBOp", "width:int32 height:int32 r:int32 g:int32 b:int32"),
    ("AlignImagesOp", "to_warp:node ref:node percentage_of_matches:float max_matches:int32 "
                      "min_matches:int32"),
    ("ExtendMirrorOp", "input:node direction:int64 width:int32"),
    ("ExtendRepeatOp", "input:node direction:int64 width:int32"),
    ("NormPredOp", "input:node from_min_d:double from_max_d:double to_min_d:double "
                   "to_max_d:double from_min_n:node from_max_n:node to_min_n:node to_max_n:node"),
    ("PadOp", "input:node sizes:int64* pad_mode:int64"),
    ("BracketsIndexOp", "input:node dimension:int32"),
    ("ZerosOp", "sizes:int64* order:Order device:Device data_type:DataType "
                "color_format:ColorFormat"),
    ("ViewOp", "input:node new_sizes:int64* order:Order color_format:ColorFormat"),
    ("MakeTensorListOp", "inputs:node"),
    ("DejitterOp", "inputs:node rand_0:int32 rand_1:int32 max_extension:int32"),
    ("JitterOp", "inputs:node rand_0:int32 rand_1:int32 max_extension:int32 padding_mode:int64 "
                 "keep_size:bool interpolation:int64"),
    ("FlipLROp", "inputs:node"),
    ("FlipOp", "inputs:node dim:int32"),
    ("TriangulatePointsOp", "points:node"),
    ("RemoveBorderPointsOp", "input_0:node input_1:node max_w:int32 max_h:int32 border:int32"),
    ("SinOp", "input:node"),
    ("LEOp", "input:node val:double"),
    ("GEOp", "input:node val:double"),
    ("ClampOp", "input:node min:double max:double"),
    ("PowOp", "input:node exponent:double"),
    ("NormalizeMinusOneOneOp", "input:node"),
    ("NormalizeImagenetOp", "input:node"),
    ("NormOp", "input:node"),
    ("MaxOp", "input:node"),
    ("UnpremulOp", "input:node"),
    ("MinOp", "input:node"),
    ("ContiguousOp", "input:node"),
    ("CloneOp", "input:node"),
    ("OneMinusOp", "input:node"),
    ("AbsOp", "input:node"),
    ("MeanOp", "input:node"),
    ("FromSavedFileOp", "file_name:string hash:QueltHash"),
    ("SaveLUTCubeOp", "input:node path:string size:int32"),
    ("SaveToFileOp", "input:node filename:string hash:QueltHash"),
    ("MaxInTensorsOp", "input_0:node input_1:node"),
    ("FModOp", "input_0:node mod:double"),
    ("ExpandOneDimNeighboursOp", "input:node size:int32"),
    ("SumOp", "input:node sizes:int64* keepdim:bool"),
    ("WriteTextOp", "text:string width:int32 height:int32"),
    ("DrawPointsOp", "input:node points:node max_w:float max_h:float downscale:int32"),
    ("EnsureOrderOp", "input:node order:Order"),
    ("ToTypeOp", "input:node data_type:DataType"),
    ("ToDeviceOp", "input:node device:Device"),
    ("ToValueRangeOp", "input:node range:Range"),
    ("InterpolateOp", "input:node fac:double interpolation:int64 align_corners:bool "
                      "antialias:bool"),
    ("RepeatOp", "input:node sizes:int64* color_format:ColorFormat"),
    ("Interpolate2DOp", "input:node height:int32 width:int32 interpolation:int64 "
                        "align_corners:bool antialias:bool"),
    ("FromRawMemoryFetcherOp", "memory_fetcher:RawMemoryFetcher device:Device"),
    ("InferenceOp", "model_ident:string model_bytes:bytes inputs:node* "
                    "inference_args:InferenceArgs return_index:int32 method:string "
                    "payload_folder:string"),
    ("CatOp", "inputs:node* dimension:int32 color_format:ColorFormat"),
    ("IndexPutOp", "input:node indices:QueltIndexVec val_p:node val_d:double val_f:float "
                   "val_i:int32"),
    ("IndexOp", "input:node indices:QueltIndexVec color_format:ColorFormat"),
    ("ToColorOp", "input:node color_format:ColorFormat lab_norms:LabNorms"),
    ("SubOp", "input:node sub_p:node sub_f:float sub_d:double sub_i:int32"),
    ("AddOp", "input:node add_p:node add_f:float add_d:double add_i:int32 norm:Range"),
    ("DivOp", "input:node divisor_p:node divisor_f:float divisor_d:double"),
    ("MulOp", "a:node b:node b_d:double"),
    ("RandOp", "sizes:int64* order:Order device:Device data_type:DataType "
               "color_format:ColorFormat seed:int32"),
    ("ColorizeOp", "img:node cv_color_map:int32"),
    ("DrawRectanglesOp", "img:node bounding_boxes:node r:int32 g:int32 b:int32 thickness:int32"),
    ("SaveImageOp", "input:node filename:string"),
    ("SleepAndPassTensor", "input:node milliseconds:int32"),
    ("DrawKeypointsOp", "img:node keypoints:node upscale:int32"),
    ("DilateOp", "input:node size:int32"),
    ("GaussianBlurOp", "input:node size:int32"),
    ("AlphaOverOp", "canvas:node input_with_alpha:node"),
    ("DebugValueOp", "op:node string:string"),
    ("DebugImageOp", "op:node string:string"),
    ("CrashOp", "op:node"),
]

PACKAGE = "model_graph_nodes"
FILE = "source/computation_graph/schema/slim/generated/all_proto.proto"
IMPORTS = ["ai-schemas/basic_types.proto", "source/computation_graph/schema/graph.proto"]


def field_kind(code):
    repeated = code.endswith("*")
    base = code.rstrip("*")
    label = "repeated" if repeated else "optional"
    if base in SCALARS:
        return label, base, "-"
    if base in ENUMS:
        return label, "enum", ENUMS[base]
    if base in MESSAGES:
        return label, "message", MESSAGES[base]
    raise SystemExit(f"unknown type code {code!r}")


def parameters(listing):
    return [tuple(item.split(":")) for item in listing.split()]


def main():
    out = sys.stdout
    out.write("# Expected descriptor of all_proto.proto; written by gen_all_proto.py.\n")
    out.write(f"file\t{FILE}\t{PACKAGE}\t{','.join(IMPORTS)}\n")
    for index, (message, listing) in enumerate(OPERATIONS):
        full = f"{PACKAGE}.{message}"
        out.write(f"message\t{full}\t{index}\n")
        for i, (name, code) in enumerate(parameters(listing), start=1):
            label, type_, type_name = field_kind(code)
            for number, field in ((2 * i - 1, name), (2 * i, f"is_{name}_set")):
                out.write(f"field\t{full}\t{field}\t{number}\t{label}\t{type_}\t{type_name}\t-\n")


if __name__ == "__main__":
    main()
