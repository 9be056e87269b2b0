/*
 * Answers a request to carry the edit of a key photo over to its group, optionally leaning on the
 * learned style. The arguments are all read before the library is touched, and the work itself is
 * done by the library's pipeline.
 */
#include "quillmere_lib/commands/propagate.hpp"

#include "quillmere_lib/commands/err.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "quillmere_lib/state/learned_style.hpp"

namespace quillmere_lib::commands {

Reply propagate_edits(Call& call) {
  auto app = call.managed<state::AppState>();
  if (!app) return refuse(app.error());
  auto key = call.arg<std::int64_t>("keyPhotoId");
  if (!key) return refuse(key.error());
  auto overwrite = call.arg<std::optional<bool>>("overwrite");
  if (!overwrite) return refuse(overwrite.error());
  auto my_style = call.arg<std::optional<bool>>("myStyle");
  if (!my_style) return refuse(my_style.error());

  // Held once, so the style is read from the catalog of the same library whose pipeline applies
  // it.
  const auto library = (*app)->active();
  lx_core::pipeline::StyleBias bias;
  // When the flag is absent or false, the bias keeps its default value.
  if (my_style->value_or(false)) {
    auto lean = (*app)->learned_style()->lean(library->catalog);
    if (!lean) return refuse(err(lean.error()));
    if (lean->reliable == 0) return refuse("no usable pairs have been learned yet, so there is no style to lean on");
    bias = std::move(lean->bias);
  }
  auto outcome = library->pipeline->propagate_group_biased(*key, overwrite->value_or(false), bias);
  if (!outcome) return refuse(err(outcome.error()));
  return json_reply(PropagateOutcomeDto{std::move(outcome->applied), std::move(outcome->hand_edited),
                                        outcome->rejected});
}

}  // namespace quillmere_lib::commands
