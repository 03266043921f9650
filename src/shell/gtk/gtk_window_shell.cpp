// The window on Linux: GTK 3 and WebKitGTK 4.1. Only the UI thread touches
// GTK or the web view; workers hand their results over with g_idle_add_full.

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/app_config.hpp"
#include "config/content_policy.hpp"
#include "config/webview.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/window_shell.hpp"

namespace voxadeo::shell {
namespace {

// Builds one GTK window around one WebKit view, feeds that view its page and links the page's
// script calls to the application's dispatcher. WindowShell::create constructs the shell and calls
// build(), which must succeed before run() loads the page and blocks in the GTK loop. Page calls
// enter through on_message, pass an origin check and go to the bridge, and answers return through
// a reply kept alive until then; events and drag notices go out through the same bridge.
// Destroying the window clears window_ and view_ and ends the loop, so code that may run later
// tests those pointers first.
constexpr const char* kResourcePrefix = "/com/voxadeo/app/ui/";
#if VOXADEO_AUTOMATION
constexpr const char* kAutomationBrowserName = "voxadeo";
#endif

// Drag-and-drop notifications to the page: enter and drop carry the paths.
constexpr std::string_view kDragEnter = "voxadeo://drag-enter";
constexpr std::string_view kDragOver = "voxadeo://drag-over";
constexpr std::string_view kDragDrop = "voxadeo://drop";
constexpr std::string_view kDragLeave = "voxadeo://drag-leave";

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// unique_ptr never calls its deleter on null, so no check is needed here; g_error_free itself does
// not accept null.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

using Task = std::function<void()>;

// The task moves to the heap because it outlives this call. GLib calls the second lambda when the
// source goes away, so the task is freed whether it ran or was dropped with its source.
// G_PRIORITY_DEFAULT ranks ahead of GTK's redraw and ordinary idle work, so a busy page does not
// hold tasks back.
void post_task(Task task, int priority = G_PRIORITY_DEFAULT) {
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Removing the source makes the task run once; G_SOURCE_CONTINUE would repeat it on every
        // idle turn.
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// Gives the shape shared by the drag events: position_json(10, 20) yields {"x":10,"y":20}.
Json position_json(int x, int y) {
  Json position;
  position["x"] = x;
  position["y"] = y;
  return position;
}

class GtkWindowShell;

#if VOXADEO_HAVE_BUILTIN_SERVICES
// What the built-in services need of the window.
class ServicesHost final : public BuiltinHost {
 public:
  explicit ServicesHost(GtkWindowShell& shell) : shell_(shell) {}
  GtkWindow* parent_window() override;
  void request_restart() override;

 private:
  // A plain reference is enough because the shell holds this object as a member, so the two live
  // and die together.
  GtkWindowShell& shell_;
};
#endif

// Serves as both the window main drives and the host the bridge calls back into. GLib and WebKit
// callbacks hold a raw pointer to it, so it must stay at one address and outlive every source and
// signal that carries that pointer.
class GtkWindowShell final : public WindowShell, public BridgeHost {
 public:
  GtkWindowShell(const ShellOptions& options, Dispatcher& dispatcher, UiEventSink& events, BuiltinServices* services)
      : options_(options),
        dispatcher_(dispatcher),
        events_(events),
        services_(services)
#if VOXADEO_HAVE_BUILTIN_SERVICES
        ,
        services_host_(*this)
#endif
  {
  }

  // The sources carry a raw this and would fire into a dead object if they stayed in the main
  // context. After a normal run window_ is already null, so the destroy call matters only when the
  // window still exists. Members are released after this body, so the window goes before the
  // content manager and the web context.
  ~GtkWindowShell() override {
    events_.detach();
    for (guint source : signal_sources_) g_source_remove(source);
    if (leave_source_ != 0) g_source_remove(leave_source_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  Status build();
  Result<ShellExit> run() override;

  // BridgeHost
  void post_to_ui(std::function<void()> task) override { post_task(std::move(task)); }
  // Scripts that arrive after the window is gone are dropped. The null callback means that neither
  // the result nor a script error is reported back.
  void run_script(const std::string& script) override {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  GtkWindow* window() { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

  // Leaves the event loop after the current turn; main() re-executes the
  // program once everything is torn down.
  void request_restart() {
    // Only records the wish; run() reads the flag once the loop has ended. The close is posted
    // because this can be reached from inside the view's own message handler, where destroying the
    // view at once would pull it away from under its caller.
    restart_requested_ = true;
    post_task([this] { close(); });
  }

  // The signal sources, the page's own close and a restart all end here. The destroy handler sets
  // window_ to null, so a second call does nothing.
  void close() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

 private:
  // The dev server is asked for its root, while the packaged page is named explicitly: the app
  // origin, a slash, then the page from the configuration.
  std::string start_uri() const {
    if (options_.dev_server) return std::string(config::kDevServerOrigin) + "/";
    return std::string(config::kAppOrigin) + "/" + std::string(config::kMainWindow.page);
  }
  // on_message and decide_policy both compare against this value, so the page that may be
  // navigated to is the same one that may make calls.
  std::string_view page_origin() const { return options_.dev_server ? config::kDevServerOrigin : config::kAppOrigin; }

  void serve_asset(WebKitURISchemeRequest* request);
  GBytes* find_asset(const std::string& name);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void call_builtin(std::string_view service, std::string_view operation, const Json& args, BridgeReply reply);

  // Drag and drop. WebKitGTK hands the page no paths, so they are read here:
  // the data arrives during the motion and is sent with the drop.
  void on_drag_data(GtkSelectionData* data);
  void on_drag_motion(int x, int y);
  void on_drag_leave();
  void on_drag_drop(int x, int y);
  // The bridge exists from the end of build() until run() returns; events outside that span are
  // dropped.
  void emit_to_page(std::string_view event, const Json& payload) {
    if (bridge_) bridge_->deliver(event, payload);
  }
  Json drag_paths_json() const {
    Json paths = Json::array();
    for (const auto& p : drag_paths_) paths.push_back(p);
    return paths;
  }

  // The options are a copy, but the dispatcher and the event sink are references and must outlive
  // the shell. services_ may be null, which call_builtin handles.
  ShellOptions options_;
  Dispatcher& dispatcher_;
  UiEventSink& events_;
  BuiltinServices* services_;
#if VOXADEO_HAVE_BUILTIN_SERVICES
  // Receives *this while the shell is still under construction, which works because its
  // constructor only stores the reference.
  ServicesHost services_host_;
#endif

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // owned by the window
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  // Shared because the event sink is handed it as well; resetting it here makes on_message refuse
  // further calls.
  std::shared_ptr<Bridge> bridge_;
  std::vector<guint> signal_sources_;
  bool restart_requested_ = false;

  std::vector<std::string> drag_paths_;
  // True from the enter event until the drop or the delayed leave, so the page gets one enter per
  // drag even if the data arrives several times.
  bool drag_entered_ = false;
  // The last motion position, kept because on_drag_data reports the enter without using
  // coordinates of its own.
  int drag_x_ = 0;
  int drag_y_ = 0;
  // Id of the pending leave notice, or 0 for none; GLib never hands out 0 as a source id.
  guint leave_source_ = 0;
};

#if VOXADEO_HAVE_BUILTIN_SERVICES
// Defined down here because the bodies need the complete GtkWindowShell, which is only declared
// where ServicesHost is written.
GtkWindow* ServicesHost::parent_window() { return shell_.window(); }
void ServicesHost::request_restart() { shell_.request_restart(); }
#endif

// Runs once, in a fixed order: GTK first, then the web context with its scheme, then the content
// manager with script and handler, then the view that takes both, then the window. A failure
// returns early with window_ still null, which the destructor copes with.
Status GtkWindowShell::build() {
  // Set before GTK starts, since GTK derives the window's class name from the program name during
  // initialisation.
  g_set_prgname(std::string(config::kPackageName).c_str());
  g_set_application_name(std::string(config::kProductName).c_str());
  // Unlike gtk_init, which ends the process when no display opens, this variant returns false and
  // lets the caller report it.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail("cannot open the display " + std::string(display != nullptr ? display : "(DISPLAY is not set)"));
  }

  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr));
  // The context takes its own reference to the data manager, so the local one may go at the end of
  // this function.
  context_.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // One page, never navigated away from: no back-forward or page cache.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The app scheme: secure (so 'self' and module scripts work) and
  // CORS-enabled (Vite marks its scripts crossorigin). Not local: that makes
  // WebKit refuse the crossorigin module script.
  const std::string scheme(config::kAppScheme);
  // The scheme must be registered before run() starts the load. No destroy notify is given because
  // the shell is not owned by the context.
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkWindowShell*>(self)->serve_asset(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

#if VOXADEO_AUTOMATION
  // Only the test build (voxadeo-automation) has this at all.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, kAutomationBrowserName);
                       webkit_application_info_set_version(info, 1, 4, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session asks for a view when a client connects. It gets the existing
                       // one, read at that moment rather than now, because view_ is still null
                       // when this handler is connected.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                                          return static_cast<GtkWindowShell*>(shell)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }
#endif

  // The bridge script only ever runs in the top frame of the app's own page.
  content_.reset(webkit_user_content_manager_new());
  // WebKit's URL patterns have no port: the dev server's pattern covers every
  // port of localhost, and the bridge still checks the exact origin.
  const std::string allow =
      options_.dev_server ? std::string("http://localhost/*") : std::string(config::kAppOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string script(kBridgeScript);
  // Injection at document start puts the bridge in place before the page's own scripts run. The
  // allow list is a null-terminated array, and the final null means there is no block list.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  // The manager keeps its own reference, so the one from webkit_user_script_new is released right
  // after.
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandlerName);
  // The null world is the default one, the same world the user script is injected into, so the
  // script can see this handler. Registration fails if the name is already taken.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler.c_str(),
                                                                              nullptr)) {
    return fail("cannot register the script message handler " + handler);
  }
  // The signal detail limits the callback to this handler's name.
  const std::string detailed = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_.get(), detailed.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->on_message(value, reply);
                     // TRUE tells WebKit that the reply is taken care of, even if the answer is
                     // sent after this callback has returned.
                     return TRUE;
                   }),
                   this);

  // These properties can be set only at construction, hence g_object_new. The automation flag must
  // be on for the view to be returned to an automation session.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                       content_.get(), "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options_.automation || options_.dev_server);
  webkit_settings_set_hardware_acceleration_policy(settings, config::kAcceleratedCompositing
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkWindowShell*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // A new document has none of the old one's listeners.
                     auto* shell = static_cast<GtkWindowShell*>(self);
                     // Committed is the point where the new document replaces the old one.
                     // Clearing at the start of the load would cut off a page that stays when the
                     // load fails before that point.
                     if (event == WEBKIT_LOAD_COMMITTED && shell->bridge_) shell->bridge_->forget_listeners();
                     if (event == WEBKIT_LOAD_FINISHED) logging::core()->info("Page loaded");
                   }),
                   this);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                     logging::core()->warn("Loading {} failed: {}", uri, error->message);
                     // FALSE leaves the failure to WebKit, which then shows its own error page.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     logging::core()->error("The web process ended unexpectedly (reason {})", static_cast<int>(reason));
                   }),
                   nullptr);
  g_signal_connect(view_, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<GtkWindowShell*>(self)->close(); }),
                   this);

  g_signal_connect(view_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer self) { static_cast<GtkWindowShell*>(self)->on_drag_data(data); }),
                   this);
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->on_drag_motion(x, y);
                     // FALSE lets the view's own drag handling continue, so the page still gets
                     // its ordinary drag events; the drop handler returns it for the same reason.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                     static_cast<GtkWindowShell*>(self)->on_drag_leave();
                   }),
                   this);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) -> gboolean {
                     static_cast<GtkWindowShell*>(self)->on_drag_drop(x, y);
                     return FALSE;
                   }),
                   this);

  const auto& cfg = config::kMainWindow;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(cfg.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable ? TRUE : FALSE);
  if (cfg.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // A new widget has a floating reference, which the container takes over. From here on,
  // destroying the window also destroys the view.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Every way of closing passes through here. Clearing the pointers first means that later tasks,
  // scripts and calls find null instead of a destroyed widget; gtk_main_quit then lets run()
  // continue.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkWindowShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // Ctrl+C in a terminal and a polite kill close the window like its button.
  for (int signal_number : {SIGINT, SIGTERM}) {
    // GLib runs this callback from the main loop and not inside the signal handler, so GTK calls
    // are allowed. Continuing keeps the source registered, and its id therefore stays valid for
    // the destructor to remove.
    signal_sources_.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer self) -> gboolean {
          static_cast<GtkWindowShell*>(self)->close();
          return G_SOURCE_CONTINUE;
        },
        this));
  }

  // Created last, so no failure path in build() has to undo it. The lambda captures this, and
  // built-in calls come back through it to call_builtin.
  bridge_ = Bridge::create(dispatcher_, *this,
                           [this](std::string_view service, std::string_view operation, const Json& args,
                                  BridgeReply reply) { call_builtin(service, operation, args, std::move(reply)); });
  events_.attach(bridge_, *this);
  return {};
}

// Needs a successful build(). It blocks until the destroy handler quits the loop, then detaches
// the event sink before dropping the bridge, and reports whether the end was a plain close or a
// requested restart.
Result<ShellExit> GtkWindowShell::run() {
  // Start the load before mapping the window: the web process starts while
  // the window is being drawn.
  webkit_web_view_load_uri(view_, start_uri().c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_main();
  events_.detach();
  bridge_.reset();
  return restart_requested_ ? ShellExit::RestartRequested : ShellExit::WindowClosed;
}

// Returns a reference the caller must release, or null when there is no such asset. In the
// resource bundle, "index.html" is looked up as "/com/voxadeo/app/ui/index.html".
GBytes* GtkWindowShell::find_asset(const std::string& name) {
#if VOXADEO_AUTOMATION
  if (options_.assets_dir) {
    const std::filesystem::path file = *options_.assets_dir / name;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) return nullptr;
    // Takes ownership of contents, so there is no g_free here.
    return g_bytes_new_take(contents, length);
  }
#endif
  const std::string resource = kResourcePrefix + name;
  return g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// Every request gets an answer: 200 with the asset, or 404 with an empty body when the origin
// differs, the path maps to no name or the lookup finds nothing.
void GtkWindowShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes = nullptr;
  std::string_view mime = "text/plain; charset=utf-8";
  // Compared with the app origin and not page_origin(), because this scheme serves the packaged
  // page even when a dev server is configured.
  if (is_same_origin(uri, config::kAppOrigin)) {
    if (auto name = asset_name_for(path != nullptr ? path : "/")) {
      bytes = find_asset(*name);
      mime = mime_type_for(*name);
    }
  }
  const bool found = bytes != nullptr;
  if (!found) {
    logging::core()->warn("No asset for {}", text::debug_quoted(uri));
    // An empty but real GBytes lets the code below build the response the same way for a missing
    // asset.
    bytes = g_bytes_new_static("", 0);
  }
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  // The stream holds its own reference, and the size was read above, so this one can go now.
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(config::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkWindowShell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer may come much later, from a worker via the UI thread: keep the
  // reply and the script context alive until then.
  webkit_script_message_reply_ref(reply);
  // Adopts the reference taken just above and gives it back when the last copy of respond is gone.
  // The script context is held the same way, because a result value can be made only inside a live
  // context.
  std::shared_ptr<WebKitScriptMessageReply> held(reply, webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> js_context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), g_object_unref);
  // Success and failure both travel back as one string produced by answer_text; WebKit's separate
  // error reply is not used.
  BridgeReply respond = [held, js_context](BridgeAnswer answer) {
    const std::string text = Bridge::answer_text(answer);
    JSCValue* result = jsc_value_new_string(js_context.get(), text.c_str());
    webkit_script_message_reply_return_value(held.get(), result);
    g_object_unref(result);
  };

  // Only the application's own page reaches the core.
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // The view's current address is checked at each call, since the user script's pattern alone may
  // cover other ports. The bridge test also refuses messages that arrive after run() has reset it.
  if (page == nullptr || !is_same_origin(page, page_origin()) || !bridge_) {
    logging::core()->warn("Refused a call from {}", text::debug_quoted(page != nullptr ? page : ""));
    // Refusals are answered too; otherwise the page's promise would stay pending.
    respond(std::unexpected(std::string("calls are accepted only from the application's own page")));
    return;
  }
  if (!jsc_value_is_string(value)) {
    respond(std::unexpected(std::string("invalid call: expected a JSON text")));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  // The text is freed when this function returns, and respond is handed over, so neither can be
  // used after this call.
  bridge_->handle(text.get(), std::move(respond));
}

// True means the decision was made here. False leaves it to WebKit's default, which lets the
// action proceed.
bool GtkWindowShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Another port on localhost counts as a different origin, so it is refused even though the
      // user script's pattern would match it.
      if (uri != nullptr && is_same_origin(uri, page_origin())) return false;
      // Web links open in the browser through the opener, never in here.
      logging::core()->warn("Refused navigation to {}", text::debug_quoted(uri != nullptr ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return true;
    }
    // The shell has a single view, so requests for a new window are dropped whatever their
    // address.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Whatever the view cannot show would become a download: refuse it.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return true;
      }
      return false;
  }
  return false;
}

// With services present, they receive every call, including the restart. The code below them
// covers a build or a start without services: it knows only process.restart and answers anything
// else with an error such as "dialog.open is not available".
void GtkWindowShell::call_builtin(std::string_view service, std::string_view operation, const Json& args,
                                  BridgeReply reply) {
#if VOXADEO_HAVE_BUILTIN_SERVICES
  if (services_ != nullptr) {
    services_->call(service, operation, args, services_host_, std::move(reply));
    return;
  }
#else
  (void)args;
  (void)services_;
#endif
  if (service == "process" && operation == "restart") {
    // Replies before asking for the restart, while the view that must receive the answer still
    // exists.
    reply(Json(nullptr));
    request_restart();
    return;
  }
  reply(std::unexpected(std::string(service) + "." + std::string(operation) + " is not available"));
}

// Data that is not a URI list is ignored. Entries that do not convert to a local path, such as a
// web link, are skipped, so a drag of links alone still enters with an empty list.
void GtkWindowShell::on_drag_data(GtkSelectionData* data) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    if (GCharPtr path{g_filename_from_uri(*uri, nullptr, nullptr)}) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  drag_paths_ = std::move(paths);
  // The first delivery turns into the enter event. For example, a motion to (10, 20) stores the
  // position, the data then arrives and enter reports (10, 20); the next motion to (12, 25) is
  // sent as an over event.
  if (!drag_entered_) {
    drag_entered_ = true;
    Json payload;
    payload["paths"] = drag_paths_json();
    payload["position"] = position_json(drag_x_, drag_y_);
    emit_to_page(kDragEnter, payload);
  }
}

void GtkWindowShell::on_drag_motion(int x, int y) {
  drag_x_ = x;
  drag_y_ = y;
  // Motion after a leave means the pointer is still over the view, so the pending leave is
  // cancelled and the drag goes on without a new enter.
  if (leave_source_ != 0) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  // Until the paths have arrived the page has seen no enter, so the motion only updates the stored
  // position.
  if (drag_entered_) {
    Json payload;
    payload["position"] = position_json(x, y);
    emit_to_page(kDragOver, payload);
  }
}

void GtkWindowShell::on_drag_leave() {
  // GTK sends a leave right before every drop: tell the page only when no
  // drop follows in the same turn.
  if (leave_source_ != 0) g_source_remove(leave_source_);
  // The notice waits for an idle turn. If on_drag_drop comes first, it removes this source and the
  // paths are still there to send; otherwise the callback tells the page and clears the drag.
  leave_source_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkWindowShell*>(self);
        // Cleared first because the source ends with this call; a stale id would later be passed
        // to g_source_remove.
        shell->leave_source_ = 0;
        // A drag whose data never arrived was never announced, so its leave is not announced
        // either.
        if (shell->drag_entered_) shell->emit_to_page(kDragLeave, Json(nullptr));
        shell->drag_entered_ = false;
        shell->drag_paths_.clear();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Must cancel the pending leave before anything else, or the page would get a leave after its
// drop. The paths are those read during the motion, and resetting both fields lets the next drag
// start with a new enter.
void GtkWindowShell::on_drag_drop(int x, int y) {
  if (leave_source_ != 0) {
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  Json payload;
  payload["paths"] = drag_paths_json();
  payload["position"] = position_json(x, y);
  emit_to_page(kDragDrop, payload);
  drag_entered_ = false;
  drag_paths_.clear();
}

}  // namespace

Result<std::unique_ptr<WindowShell>> WindowShell::create(const ShellOptions& options, Dispatcher& dispatcher,
                                                         UiEventSink& events, BuiltinServices* services) {
  auto shell = std::make_unique<GtkWindowShell>(options, dispatcher, events, services);
  // On failure the partly built shell is destroyed on return and only the error reaches the
  // caller, so a shell that is handed out is ready for run().
  if (auto built = shell->build(); !built) return std::unexpected(built.error());
  return std::unique_ptr<WindowShell>(std::move(shell));
}

}  // namespace voxadeo::shell
