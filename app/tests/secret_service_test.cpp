// Runs against a real Secret Service: a private D-Bus session bus with its
// own gnome-keyring-daemon, in a scratch home, so that the user's keyring
// is never touched. Skips, saying why, when that cannot be started here.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/settings.hpp"
#include "quillmere_lib/secrets.hpp"

namespace quillmere_lib::secrets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "sk-ant-SECRET-SERVICE-51b0";

// Starts `argv` with `env`; its stdin reads `input`, its stdout goes to the
// returned pipe (or -1 when not wanted). Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
            int* out_fd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (out_fd) {
    *out_fd = out[0];
  } else {
    ::close(out[0]);
  }
  return pid;
}

// The children of this process, as the kernel lists them.
std::vector<pid_t> my_children() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t p;
    while (in >> p) pids.push_back(p);
  }
  return pids;
}

class SecretService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"}) {
      if (::access(tool, X_OK) != 0) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    // The keyring daemon detaches from its starter; as a subreaper this
    // process inherits it and can end it by its id afterwards.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string tmpl = (fs::temp_directory_path() / "secret-service-XXXXXX").string();
    scratch_ = ::mkdtemp(tmpl.data());
    fs::create_directories(scratch_ / "home");
    fs::create_directories(scratch_ / "run");
    fs::permissions(scratch_ / "run", fs::perms::owner_all);
    const std::vector<std::string> env = {
        "HOME=" + (scratch_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (scratch_ / "run").string(),
        "XDG_DATA_HOME=" + (scratch_ / "home" / "share").string(),
        "PATH=/usr/bin:/bin",
    };
    int out = -1;
    bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                      "--address=unix:path=" + (scratch_ / "bus").string()},
                     env, "", &out);
    // The daemon prints its address once it listens.
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    if (address.empty()) {
      skip_reason_ = "the private D-Bus session bus did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::vector<std::string> keyring_env = env;
    keyring_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    const std::vector<pid_t> known = my_children();
    // --daemonize returns once the daemon serves; --unlock makes and opens
    // the login keyring (the default collection) with the password on stdin.
    const pid_t starter = spawn({"/usr/bin/gnome-keyring-daemon", "--daemonize", "--components=secrets", "--unlock"},
                                keyring_env, "scratch-password", nullptr);
    int status = 0;
    ::waitpid(starter, &status, 0);
    for (pid_t p : my_children())
      if (std::find(known.begin(), known.end(), p) == known.end()) keyring_pids_.push_back(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || keyring_pids_.empty())
      skip_reason_ = "gnome-keyring-daemon did not start on the private bus";
  }

  static void TearDownTestSuite() {
    // The daemon and whatever it left behind while detaching, then the bus.
    keyring_pids_.push_back(bus_pid_);
    for (pid_t pid : keyring_pids_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    keyring_pids_.clear();
    bus_pid_ = -1;
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static inline std::string skip_reason_;
  static inline fs::path scratch_;
  static inline pid_t bus_pid_ = -1;
  static inline std::vector<pid_t> keyring_pids_;
};

TEST_F(SecretService, StoresReadsReplacesAndRemovesTheOneEntry) {
  auto store = secret_service_store();
  auto none = store->read();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store->store("first key"));
  ASSERT_TRUE(store->store(kSecret));
  // Another handle sees the same entry: it lives in the service.
  EXPECT_EQ(*secret_service_store()->read(), std::optional<std::string>(kSecret));

  ASSERT_TRUE(store->remove());
  EXPECT_EQ(*store->read(), std::nullopt);
  EXPECT_TRUE(store->remove()) << "removing no entry succeeds";
}

TEST_F(SecretService, SettingsKeepTheKeyThereAndNotInTheFile) {
  const fs::path path = scratch_ / "data" / "settings.json";
  {
    lx_core::settings::Store settings(path, nullptr, secret_service_store());
    lx_core::settings::AppSettings s = settings.load();
    s.anthropic_api_key = kSecret;
    ASSERT_TRUE(settings.save(s));
  }
  lx_core::settings::Store reopened(path, nullptr, secret_service_store());
  EXPECT_EQ(reopened.load().anthropic_api_key, kSecret);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(kSecret), std::string::npos);
  ASSERT_TRUE(secret_service_store()->remove());
}

}  // namespace
}  // namespace quillmere_lib::secrets
