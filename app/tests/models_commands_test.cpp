/*
 * Drives the model commands as the page does: tiny test models are copied into the user's folder
 * under the names the program looks for, "reload_models" takes them up, and "models_status" or the
 * catalogue shows what changed. Photographs are measured with the models loaded at that moment, so
 * the order of put, reload and ingest decides what each test sees. A reload can also queue an eye
 * pass, which the tests find by watching the emitted events, since the reply does not name the
 * job.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "command_jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_image/encode.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/testing/tiny_models.hpp"
#include "quillmere_lib/state/app_state.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing_jobs::Emitted;

// The page's sequence: jobs, models put in the user's folder by hand, then
// "reload_models" and "models_status".
struct Models : testing_jobs::Jobs {
  using Jobs::Jobs;
  fs::path folder() const { return dir.path() / "models"; }
  // `as` is the file name the program looks for. Tests replace a broken or failing file by calling
  // this again; without overwrite_existing the second copy would throw.
  void put(std::string_view tiny, std::string_view as) {
    fs::copy_file(lx_ml::testing::tiny_model(tiny), folder() / std::string(as), fs::copy_options::overwrite_existing);
  }
  // The files behind embedding, structure, aesthetic score and faces; denoise, inpaint and the
  // rest stay missing. A test that wants a bad file overwrites it afterwards, before the reload.
  void put_all() {
    put("clip_image_embeds.onnx", "clip_vit_b32_image_fp16.onnx");
    put("dino_tokens.onnx", "dinov2_vits14.onnx");
    put("yunet.onnx", "face_detection_yunet_2023mar.onnx");
    put("face_mesh.onnx", "face_landmarks.onnx");
    put("face_blendshapes.onnx", "face_blendshapes.onnx");
    testing::put_file(folder() / "laion_aesthetic_vit_b32.bin", std::string(2052, '\0'));
  }
  // A second picture for the card, plain white. It must be written before ingest(), which reads
  // the card.
  void white_photo() {
    const std::array<std::uint8_t, 3> white{255, 255, 255};
    auto bytes = lx_image::encode::encode_jpeg(lx_image::RgbImage::filled(64, 48, white), 90, true, false);
    testing::put_file(card.path() / "IMG_0002.JPG", std::string(bytes->begin(), bytes->end()));
  }
  // Waits for the job's last event, so the photographs are in the catalogue when it returns.
  void ingest() {
    const std::uint64_t id = job("start_ingest", R"({"dir":)" + card_json() + "}");
    ASSERT_EQ(Emitted::text(emitted->until_end(id).back(), "phase"), "done");
  }
  json::Value status() {
    auto v = json::parse(text("models_status", "{}"));
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  // The events of the latest job of `kind` started so far, once it ended;
  // waits a while for its first event to arrive.
  std::vector<json::Value> last_job(std::string_view kind) {
    // At most 2000 rounds of 10 ms, about 20 seconds of waiting, before giving up with an empty
    // list. Each round goes through job ids 1 to 99 and keeps the highest whose first event has
    // the kind asked for.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      std::uint64_t id = 0;
      for (std::uint64_t probe = 1; probe < 100; ++probe) {
        auto events = emitted->events_of(probe);
        if (!events.empty() && Emitted::text(events.front(), "job_kind") == kind) id = probe;
      }
      // A job up to seen_ was answered before or is older than one that was. Waiting on keeps a
      // second call from taking the first job's events for those of a new one.
      if (id > seen_) {
        seen_ = id;
        return emitted->until_end(id);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  std::uint64_t seen_ = 0;  // the last job last_job answered
  // A failed query is a test failure of its own and then counts as 0.
  std::size_t needing_eyes() {
    auto due = state->catalog()->photos_needing_eyes(1);
    EXPECT_TRUE(due);
    return due ? due->size() : 0;
  }
};

// A JSON list in the order given, to be spliced into an expected reply.
std::string names_text(const std::vector<std::string>& names) {
  json::Value list = json::Value::Array{};
  for (const auto& n : names) list.push(n);
  return json_text(list);
}

TEST(ModelsCommands, WithNoModelTheStatusSaysEverythingIsMissing) {
  Models f;
  f.ingest();
  // Both lists are taken from the manifest in its order, so they follow it when a model is added
  // there.
  std::vector<std::string> all, files;
  for (const auto& e : lx_ml::models::Manifest::builtin().models) {
    all.push_back(e.name);
    files.push_back(e.file);
  }
  // A build without a download address offers nothing to download and says
  // where the files go by hand.
  EXPECT_EQ(f.text("models_status", "{}"),
            R"({"models_dir":)" + json_text(json::Value(f.folder().string())) +
                R"(,"downloaded":[],"missing":)" + names_text(all) +
                R"(,"using_fallback_embedder":true,"fallback_embeddings":1,"missing_bytes":0,)"
                R"("structure_model":false,"aesthetic_head":false,"face_model":false,"denoise_model":false,)"
                R"("yond_model":false,"inpaint_model":false,"clothing_addon":false,"depth_addon":false,)"
                R"("upscalers":[],"stale_structure":0,"bundled":[],"broken":[],"missing_files":)" +
                names_text(files) + R"(,"downloadable":false,"user_models_dir":)" +
                json_text(json::Value(fs::weakly_canonical(f.folder()).string())) + "}");
}

TEST(ModelsCommands, AModelFileThatDoesNotLoadIsThereButBrokenWithItsReason) {
  Models f;
  f.put_all();
  // An empty image model and a face model of garbage, as a cut download or a
  // wrong file leaves them.
  testing::put_file(f.folder() / "clip_vit_b32_image_fp16.onnx", "");
  testing::put_file(f.folder() / "face_detection_yunet_2023mar.onnx", "<html>not found</html>");
  // Opened before the reload, so that the warnings written while loading are caught.
  lx_core::log::ScopedCapture log;
  // False because the image model did not load, though the good files still count: dinov2-small is
  // among the downloaded ones below.
  EXPECT_EQ(f.text("reload_models", "{}"), "false");
  const json::Value s = f.status();
  const std::string broken = json_text(*s.find("broken"));
  const auto face = (f.folder() / "face_detection_yunet_2023mar.onnx").string();
  const auto clip = (f.folder() / "clip_vit_b32_image_fp16.onnx").string();
  EXPECT_NE(broken.find(R"({"name":"clip-vit-b32-image","file":)" + json_text(json::Value(clip)) + R"(,"reason":")"),
            std::string::npos) << broken;
  EXPECT_NE(broken.find(R"({"name":"yunet-face-detection","file":)" + json_text(json::Value(face)) +
                        R"(,"reason":"onnx runtime error: )"),
            std::string::npos) << broken;
  // The broken face model is in neither list: not downloaded, since it does not load, and not
  // missing, since the file is there.
  const std::string downloaded = json_text(*s.find("downloaded"));
  EXPECT_EQ(downloaded.find("clip-vit-b32-image"), std::string::npos) << downloaded;
  EXPECT_EQ(downloaded.find("yunet-face-detection"), std::string::npos) << downloaded;
  EXPECT_NE(downloaded.find("dinov2-small"), std::string::npos) << downloaded;
  EXPECT_EQ(json_text(*s.find("missing")).find("yunet-face-detection"), std::string::npos);
  EXPECT_EQ(json_text(*s.find("face_model")), "false");
  // The log names the file and the reason.
  EXPECT_TRUE(log->contains(lx_core::log::Level::Warn, "lx_ml::models", "model file " + face + " is there but does not load: onnx runtime error: "));
  EXPECT_TRUE(log->contains(lx_core::log::Level::Warn, "lx_ml::models", "model file " + clip + " is there but does not load: "));

  // Put right, the files load and the status forgets what was wrong.
  f.put("clip_image_embeds.onnx", "clip_vit_b32_image_fp16.onnx");
  f.put("yunet.onnx", "face_detection_yunet_2023mar.onnx");
  // A second reload tries the files anew; the earlier failure is not held against them.
  EXPECT_EQ(f.text("reload_models", "{}"), "true");
  const json::Value after = f.status();
  EXPECT_EQ(json_text(*after.find("broken")), "[]");
  EXPECT_EQ(json_text(*after.find("face_model")), "true");
}

TEST(ModelsCommands, AnEmptyModelFileNoLoaderOpenedYetIsBroken) {
  Models f;
  // No reload follows: the status finds the empty file by itself, with a plain reason instead of a
  // runtime error.
  testing::put_file(f.folder() / "segmentation_ade20k.onnx", "");
  const std::string broken = json_text(*f.status().find("broken"));
  EXPECT_EQ(broken, R"([{"name":"segmentation-ade20k","file":)" +
                        json_text(json::Value((f.folder() / "segmentation_ade20k.onnx").string())) +
                        R"(,"reason":"the file is empty"}])");
}

TEST(ModelsCommands, EachLearnedModelLoadedAtStartUpShowsAsItsOwnFact) {
  struct Case {
    const char* tiny;
    const char* file;
    const char* fact;
  };
  const Case cases[] = {
      {"denoise_rgb.onnx", "ai_denoise.onnx", "denoise_model"},
      {"yond_identity.onnx", "yond_snrnet.onnx", "yond_model"},
      {"migan.onnx", "migan_pipeline_v2.onnx", "inpaint_model"},
  };
  for (const Case& c : cases) {
    // The file is copied while the options are being filled in, before the state starts, so no
    // reload is needed. A fresh fixture for each case keeps the previous case's model out.
    Models f({}, [&](state::AppStateOptions& o) {
      fs::create_directories(o.data_dir / "models");
      fs::copy_file(lx_ml::testing::tiny_model(c.tiny), o.data_dir / "models" / c.file);
    });
    const json::Value s = f.status();
    // One fact true and the other two false for each file, so a fact tied to the wrong model
    // fails.
    for (const char* fact : {"denoise_model", "yond_model", "inpaint_model"})
      EXPECT_EQ(json_text(*s.find(fact)), std::string_view(fact) == c.fact ? "true" : "false")
          << c.file << ": " << fact;
  }
}

TEST(ModelsCommands, AReloadPutsInstalledModelsToWorkAndTheStatusShowsThem) {
  Models f;
  f.ingest();  // measured without models: 64 values
  EXPECT_EQ(f.text("reload_models", "{}"), "false");
  f.put_all();
  EXPECT_EQ(f.text("reload_models", "{}"), "true");
  const json::Value s = f.status();
  EXPECT_EQ(json_text(*s.find("downloaded")),
            R"(["clip-vit-b32-image","dinov2-small","laion-aesthetic-vit-b32","yunet-face-detection",)"
            R"("face-landmarks","face-blendshapes"])");
  for (const char* fact : {"structure_model", "aesthetic_head", "face_model"})
    EXPECT_EQ(json_text(*s.find(fact)), "true") << fact;
  EXPECT_EQ(json_text(*s.find("using_fallback_embedder")), "false");
  // The reload leaves stored values alone: the photograph keeps its fallback embedding and now
  // counts as stale in structure too, until it is measured again.
  EXPECT_EQ(json_text(*s.find("fallback_embeddings")), "1");
  EXPECT_EQ(json_text(*s.find("stale_structure")), "1");

  // Photographs measured from now on carry the models' values.
  const std::uint64_t again = f.job("reanalyze_photos", "{}");
  ASSERT_EQ(Emitted::text(f.emitted->until_end(again).back(), "phase"), "done");
  const json::Value after = f.status();
  EXPECT_EQ(json_text(*after.find("fallback_embeddings")), "0");
  EXPECT_EQ(json_text(*after.find("stale_structure")), "0");
  auto photo = f.state->catalog()->get_photo(1);
  ASSERT_TRUE(photo && *photo);
  // 512 values from the image model in place of the fallback's 64.
  EXPECT_EQ((*photo)->embedding->size(), 512u);
  EXPECT_EQ((*photo)->structure->size(), 384u);
  EXPECT_EQ((*photo)->faces.size(), 2u);
  EXPECT_EQ(f.needing_eyes(), 0u);
}

TEST(ModelsCommands, AReloadWithEyeModelsQueuesTheEyePassThatStampsVersionOne) {
  Models f;
  f.ingest();
  EXPECT_EQ(f.needing_eyes(), 1u);
  f.put_all();
  EXPECT_EQ(f.text("reload_models", "{}"), "true");
  // The eye pass may send its first event after the reload has answered, so last_job waits for it.
  const auto eyes = f.last_job("eyes");
  ASSERT_FALSE(eyes.empty()) << "no eye pass was queued";
  EXPECT_EQ(Emitted::text(eyes.back(), "phase"), "done");
  EXPECT_EQ(f.needing_eyes(), 0u);
}

TEST(ModelsCommands, FacesThatCouldNotBeLookedForAreLookedForAgain) {
  Models f;
  f.white_photo();
  f.put_all();
  // Replaces the detector put_all() has just copied, and does so before the reload, so that the
  // ingest meets the one that fails.
  f.put("yunet_fails_on_white.onnx", "face_detection_yunet_2023mar.onnx");
  ASSERT_EQ(f.text("reload_models", "{}"), "true");
  f.ingest();
  // The white photograph's detection failed: its faces are unknown, not none.
  auto due = f.state->catalog()->photos_needing_eyes(1);
  ASSERT_TRUE(due);
  // One of the two photographs: the other got through the same detector and is not due.
  ASSERT_EQ(due->size(), 1u);
  const std::int64_t white = due->front().id;
  EXPECT_FALSE(due->front().has_faces);
  const std::string request = R"({"photoId":)" + std::to_string(white) + "}";
  // Asked for directly, the failure comes back as such and not as a count of 0.
  EXPECT_TRUE(f.text("detect_faces", request).starts_with("<failure: onnx runtime error: "));
  EXPECT_EQ(f.needing_eyes(), 1u);  // nothing stored

  // With a detector that works, the eye pass of the reload reads them.
  f.put("yunet.onnx", "face_detection_yunet_2023mar.onnx");
  ASSERT_EQ(f.text("reload_models", "{}"), "true");
  // The pass runs as a job of its own, so its end is awaited before the catalogue is read.
  ASSERT_EQ(Emitted::text(f.last_job("eyes").back(), "phase"), "done");
  EXPECT_EQ(f.needing_eyes(), 0u);
  auto photo = f.state->catalog()->get_photo(white);
  ASSERT_TRUE(photo && *photo);
  EXPECT_EQ((*photo)->faces.size(), 2u);
  EXPECT_EQ(f.text("detect_faces", request), "2");
}

TEST(ModelsCommands, DetectFacesStoresWhatItFindsAndNothingOnFailure) {
  Models f;
  f.ingest();
  f.put("yunet.onnx", "face_detection_yunet_2023mar.onnx");
  // False does not mean that nothing was loaded: the face model is at work in the next call.
  ASSERT_EQ(f.text("reload_models", "{}"), "false");  // no CLIP
  EXPECT_EQ(f.text("detect_faces", R"({"photoId":1})"), "2");
  auto photo = f.state->catalog()->get_photo(1);
  ASSERT_TRUE(photo && *photo);
  EXPECT_EQ((*photo)->faces.size(), 2u);
  // A missing preview with a face model loaded is the decode error, in the
  // user's words.
  fs::remove(lx_core::pipeline::proxy_path(f.state->cache_dir(), 1));
  EXPECT_EQ(f.text("detect_faces", R"({"photoId":1})"),
            "<failure: A file or folder could not be found. It may have been moved, renamed or deleted, or its disk "
            "is not connected.>");
  // A failed look must not replace the two stored faces with none.
  EXPECT_EQ((*f.state->catalog()->get_photo(1))->faces.size(), 2u);  // kept
}

}  // namespace
}  // namespace quillmere_lib::commands
