// Multisampled and sliced inference, over any forward pass.
//
// Multisampling runs the model on several shifted (every second one also mirrored) copies of
// each input image, undoes the shift on each output and averages them; the shifts come from
// the Halton sequence in bases 2 and 3. Slicing cuts each input image into overlapping
// horizontal bands, runs them one after the other and joins the outputs. Both work on
// four-dimensional image tensors and call the forward pass they are given for every pass, so
// the arithmetic is the same for a model and for a plain function.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tensor/quelt_ivalue.hpp"
#include "quelt/ops/values.hpp"

namespace quelt {
namespace ml_core {

// One forward pass: inputs to outputs.
using ForwardPass = std::function<std::vector<QueltIValue>(std::vector<QueltIValue>)>;

// The largest sample count: the Halton tables hold 256 points.
inline constexpr int kMaxSamples = 256;

// Entry `index` (0..255) of the Halton table of base 2, 3, 5 or 7: the (index + 1)-th point
// of the sequence, as the incremental recurrence computes it. Another base raises
// std::invalid_argument "not implemented"; an index outside the table raises
// std::out_of_range "halton index out of range".
double halton_value(int base, int index);

// Refuses what a multisampled run cannot do, with these texts: a sample count outside 1..256
// ("sample count must be between 1 and 256, got {}"); with more than one sample, a negative
// extension ("jitter extension must not be negative, got {}") and a size ratio that is not
// positive ("output to input size ratio must be positive, got {}/{}").
void check_multisample_args(const MultisampleInferenceArgs& m);
// Refuses a slice count below 1 ("slice count must be at least 1, got {}"); with more than one
// slice, a negative overlap ("slice overlap must not be negative, got {}") and a size ratio
// that is not positive (as above).
void check_sliced_args(const SlicedInferenceArgs& s);

// The multisampled run. Every tensor input is batched into `samples` jittered copies (odd ones
// mirrored first when mirroring is allowed); the passes run as one batch (`parallel`) or one by
// one; each tensor output is un-jittered (offsets scaled by the output-to-input size ratio,
// rounded to whole pixels), un-mirrored and averaged. An averaged output keeps the order,
// colour format and value range of the model's output. With `plot`, each sample is plotted
// before and after its shift, titled with `pretty_name`.
std::vector<QueltIValue> run_multisampled(const ForwardPass& forward, std::vector<QueltIValue> inputs,
                                          const MultisampleInferenceArgs& m, bool plot, const std::string& pretty_name);

// A model record's size rule for the height of one input (its entry of input_sizes at the
// height's position in the input's order), with the names for refusal texts.
struct SliceHeightRule {
    std::int64_t min = -1;
    std::int64_t max = -1;
    std::int64_t modulo_by = 0;
    int dimension = 2;
    std::string input;  // "input 0 ('image')"
    std::string model;  // "model fastdepth"
};

// The sliced run. Each tensor input (four-dimensional) is cut into `slices` bands of
// height / slices rows, each widened by `overlap` rows on the sides it shares with a
// neighbour; the last band also takes the rows that the division leaves over, so no row is
// lost. With a rule for an input's height (`rules`, by input position), each band grows (down,
// then up where the image ends) to the smallest height the rule accepts; a band that no
// height within the image and the rule's max can hold is refused with MessageToUserException
// "slice {} of {} (rows {} to {} of <input> of <model>, {} rows) does not fit the record's
// rule for its height (dimension {}: <rule>): <why>". An overlap larger than a band is refused
// ("slice overlap {} is larger than a slice of {} rows"), as is a height below the slice count
// ("cannot cut {} rows into {} slices"); all before any pass runs. Each output (a tensor)
// drops the rows outside the band's own part (measured on the first tensor input, scaled by the
// size ratio), and the parts are joined along the height. A pass that the model refuses
// (MessageToUserException) is raised again prefixed with "slice {} of {} (input rows {} to
// {}): ".
std::vector<QueltIValue> run_sliced(const ForwardPass& forward, std::vector<QueltIValue> inputs,
                                    const SlicedInferenceArgs& s,
                                    const std::vector<std::optional<SliceHeightRule>>& rules = {});

}  // namespace ml_core
}  // namespace quelt
