/*
 * Runs one chain of callbacks on the GTK main loop: page loaded, probe script answered, snapshot
 * taken, report written, loop quit. A single heap-allocated Smoke travels along as the user data
 * pointer and is freed by the last step. A failed probe or snapshot does not break the chain, so
 * the loop still ends. arm_smoke_report must be called before the load it waits for has finished,
 * since that signal starts everything.
 */
#include "shell/smoke.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/shell_window.hpp"
#include "shell/smoke_probe_js.hpp"

namespace ovik::shell {

namespace {

struct Smoke {
  std::string path;
  std::string report;
  bool started = false;
};

void finish(Smoke* s) {
  std::ofstream(s->path) << s->report << "\n";
  delete s;
  gtk_main_quit();
}

void on_snapshot(GObject* view, GAsyncResult* result, gpointer p) {
  auto* s = static_cast<Smoke*>(p);
  GError* err = nullptr;
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (shot) {
    // The picture is written before finish writes the report, so whoever waits for the report
    // finds the screenshot already attempted.
    cairo_surface_write_to_png(shot, (s->path + ".png").c_str());
    cairo_surface_destroy(shot);
  } else {
    fmt::print(stderr, "smoke: no screenshot: {}\n", err ? err->message : "unknown error");
    g_clear_error(&err);
  }
  finish(s);
}

void on_probe(GObject* view, GAsyncResult* result, gpointer p) {
  auto* s = static_cast<Smoke*>(p);
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v && jsc_value_is_string(v)) {
    char* text = jsc_value_to_string(v);
    s->report = text;
    g_free(text);
  } else {
    // The failure becomes the report itself, for example {"probeError":"no answer"} when the
    // script ended without an error but gave something other than a string.
    s->report = nlohmann::json{{"probeError", err ? err->message : "no answer"}}.dump();
  }
  if (v) g_object_unref(v);
  g_clear_error(&err);
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, s);
}

void on_smoke_page_load(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* s = static_cast<Smoke*>(p);
  // The signal comes at several stages of a load and again for later loads. Only the first finish
  // may start the chain, as a second one would share the one Smoke that finish deletes.
  if (event != WEBKIT_LOAD_FINISHED || s->started) return;
  s->started = true;
  std::string body(kSmokeProbeJs);
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_probe, s);
}

}  // namespace

void arm_smoke_report(ShellWindow& main_window, std::string report_path) {
  auto* s = new Smoke{std::move(report_path), {}, false};
  g_signal_connect(main_window.view(), "load-changed", G_CALLBACK(on_smoke_page_load), s);
}

}  // namespace ovik::shell
