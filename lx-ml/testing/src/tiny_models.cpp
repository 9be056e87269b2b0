/*
 * Gives tests the model folder fixed when the program is built.
 */
#include "lx_ml/testing/tiny_models.hpp"

namespace lx_ml::testing {

std::filesystem::path tiny_models_dir() { return QUILLMERE_TINY_MODELS_DIR; }

}  // namespace lx_ml::testing
