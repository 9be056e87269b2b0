#include "quillmere_lib/builtin_commands.hpp"

#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/window_showing.hpp"

namespace quillmere_lib {
namespace {

using lx_core::json::Value;

Value findings_list() {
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

Value dev_log_since(std::uint64_t after) {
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

commands::Reply interface_painted(commands::Call& call) {
  auto app = call.managed<shell::Handle>("app");
  if (!app) return commands::refuse(std::move(app.error()));
  show_windows(**app, kPaintedReason);
  return commands::nothing();
}

commands::Reply system_report(commands::Call&) { return commands::Answer{findings_list()}; }

commands::Reply dev_log(commands::Call& call) {
  return commands::Answer{dev_log_since(unsigned_arg(call.args(), "after"))};
}

commands::Reply dev_log_clear(commands::Call&) {
  devlog::clear();
  return commands::nothing();
}

void photo_unavailable(const shell::Handle&, shell::SchemeRequest request, shell::Responder respond) {
  respond(shell::SchemeResponse{404,
                                "text/plain",
                                {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}},
                                "no photo service to answer " + request.uri});
}

}  // namespace quillmere_lib
