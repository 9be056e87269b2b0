// WebDriver automation, only when the command line asks for it: the
// session drives the first window's own web view, and file dialogs are
// answered by the test instead of a person.
#include "lx_core/log.hpp"
#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

using Impl = Shell::Impl;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  return impl->windows.empty() ? nullptr : impl->windows.front()->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->context.identity.product_name.c_str());
  webkit_application_info_set_version(info, 0, 6, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
}

}  // namespace

// {"answers": [...]} appends answers, each what the dialog would give (a
// path, a list of paths, or null for a cancelled dialog); answers
// {"asked": [...]}, the dialogs opened since the last call, each
// {"kind": "open" | "save", "options": the page's options}.
Reply Shell::Impl::automation_dialog_answers(const lx_core::json::Value& args) {
  using lx_core::json::Value;
  if (const Value* answers = args.find("answers"); answers && answers->if_array()) {
    for (const Value& a : *answers->if_array()) dialog_answers.push_back(a);
  }
  Value reply;
  reply.set("asked", Value(std::exchange(dialogs_asked, {})));
  return reply;
}

Reply Shell::Impl::automated_file_dialog(bool save, const lx_core::json::Value& options) {
  using lx_core::json::Value;
  Value asked;
  asked.set("kind", save ? "save" : "open");
  asked.set("options", options);
  dialogs_asked.push_back(std::move(asked));
  if (dialog_answers.empty()) {
    lx_core::log::warn(detail::kTarget, "a file dialog opened under automation with no answer queued; it is cancelled");
    return Value(nullptr);
  }
  Value answer = std::move(dialog_answers.front());
  dialog_answers.pop_front();
  return answer;
}

void Shell::Impl::allow_automation() {
  webkit_web_context_set_automation_allowed(web_context, TRUE);
  g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
}

}  // namespace quillmere_lib::shell
