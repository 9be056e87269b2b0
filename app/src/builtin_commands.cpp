#include "quillmere_lib/builtin_commands.hpp"

#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/window_showing.hpp"

namespace quillmere_lib {
namespace {

using lx_core::json::Value;

Value default_libraries() {
  Value library;
  library.set("id", "default");
  library.set("name", "Default");
  library.set("temporary", false);
  library.set("opened_at", nullptr);
  Value list = Value::Array{};
  list.push(std::move(library));
  return list;
}

Value system_report() {
  Value list = Value::Array{};
  for (const preflight::Finding& f : preflight::findings()) {
    Value item;
    item.set("id", f.id);
    item.set("severity", preflight::severity_name(f.severity));
    item.set("what", f.what);
    item.set("hint", f.hint ? Value(*f.hint) : Value(nullptr));
    list.push(std::move(item));
  }
  return list;
}

std::uint64_t unsigned_arg(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  const lx_core::json::Number* n = v ? v->if_number() : nullptr;
  if (!n || !n->integral || n->lexeme.starts_with('-')) return 0;
  return std::strtoull(n->lexeme.c_str(), nullptr, 10);
}

Value dev_log(std::uint64_t after) {
  Value list = Value::Array{};
  for (const devlog::Record& r : devlog::since(after)) {
    Value item;
    item.set("seq", r.seq);
    item.set("at_ms", r.at_ms);
    item.set("level", r.level);
    item.set("target", r.target);
    item.set("message", r.message);
    list.push(std::move(item));
  }
  return list;
}

}  // namespace

shell::Dispatcher builtin_dispatcher(shell::Handle app) {
  return [app](std::string name, Value args, std::function<void(shell::Reply)> done) {
    if (name == "list_libraries") return done(default_libraries());
    if (name == "interface_painted") {
      show_windows(app, kPaintedReason);
      return done(Value(nullptr));
    }
    if (name == "system_report") return done(system_report());
    if (name == "dev_log") return done(dev_log(unsigned_arg(args, "after")));
    if (name == "dev_log_clear") {
      devlog::clear();
      return done(Value(nullptr));
    }
    done(std::unexpected("Command " + name + " not found"));
  };
}

void photo_unavailable(const shell::Handle&, shell::SchemeRequest request, shell::Responder respond) {
  respond(shell::SchemeResponse{404,
                                "text/plain",
                                {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}},
                                "no photo service to answer " + request.uri});
}

}  // namespace quillmere_lib
