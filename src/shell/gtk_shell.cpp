#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/descriptor_inheritance.hpp"
#include "platform/paths.hpp"
#include "platform/process_liveness.hpp"
#include "platform/webview_stores.hpp"
#include "shell/font_scheme.hpp"
#include "shell/host_script.hpp"
#include "shell/self_test_windows.hpp"
#include "shell/shell_messages.hpp"
#include "shell/window_theme.hpp"

namespace tessary::shell {

namespace {

// How long the end of a run waits for WebKit's helper processes to write and end.
constexpr std::chrono::seconds kWebHelperExitLimit{5};
// The colour a window's X surface is given once it exists (a GdkRGBA of the window).
constexpr const char *kSurfaceBackgroundKey = "tessary-surface-background";

// One task posted to the main loop.
struct PostedTask {
  std::function<void()> run;
};

gboolean run_posted(gpointer data) {
  static_cast<PostedTask *>(data)->run();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask *>(data); }

// The scheme, host and port of a URL ("http://127.0.0.1:8080"); empty when it has none.
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

bool same_origin(std::string_view url, std::string_view origin) {
  return !origin.empty() && url.size() >= origin.size() && url.substr(0, origin.size()) == origin &&
         (url.size() == origin.size() || url[origin.size()] == '/');
}

void finish_scheme_request(WebKitURISchemeRequest *request, SchemeAnswer answer, const std::string &policy) {
  GBytes *bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header fields replace the response's own, the content type among them.
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  bool has_policy = false;
  for (const auto &[name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Security-Policy") has_policy = true;
  }
  if (!has_policy) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkShell::Impl *shell = nullptr;
    std::string label;
    std::string origin;  // the only origin whose pages may call as this window
    GtkWidget *window = nullptr;
    WebKitWebView *view = nullptr;
    int width = -1;
    int height = -1;
  };

  GtkShellSetup setup;
  GtkShellHandlers handlers;
  GtkShell *owner = nullptr;
  GtkApplication *application = nullptr;
  WebKitWebContext *web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
  bool exiting = false;
  int exit_code = 0;
  bool background_styled = false;  // the windows' background rules are installed

  // What other threads may read of the windows.
  mutable std::mutex mutex;
  std::map<std::string, WindowState, std::less<>> states;

  ~Impl() {
    if (web_context != nullptr) g_object_unref(web_context);
    if (application != nullptr) g_object_unref(application);
  }

  void post(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, free_posted);
  }

  Window *find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  void record(const Window &window) {
    WindowState state;
    if (window.window != nullptr) {
      state.visible = gtk_widget_get_visible(window.window);
      GdkWindow *surface = gtk_widget_get_window(window.window);
      if (surface != nullptr) {
        const GdkWindowState flags = gdk_window_get_state(surface);
        state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      }
    }
    std::lock_guard lock(mutex);
    states[window.label] = state;
  }

  // A destroyed window's widgets are gone at once: its handlers are cut off and its
  // pointers cleared, so that a task posted before the destruction (an event, the
  // dashboard's dispose script) finds nothing to evaluate on instead of a dead view.
  void detach(Window &window) {
    if (window.view != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view), &window);
      g_signal_handlers_disconnect_by_data(window.view, &window);
    }
    if (window.window != nullptr) g_signal_handlers_disconnect_by_data(window.window, &window);
    window.view = nullptr;
    window.window = nullptr;
  }

  // Takes a destroyed window out of the table at once (a new window may take its label
  // straight away); the record itself is freed on a later turn, after the destruction
  // that still holds it has finished.
  void forget(Window *window) {
    auto it = windows.find(window->label);
    if (it == windows.end() || it->second.get() != window) return;
    {
      std::lock_guard lock(mutex);
      states.erase(window->label);
    }
    std::shared_ptr<Window> record(std::move(it->second));
    windows.erase(it);
    post([record] {});
  }

  // At the end of the run. WebKit's network process writes the pages' storage (local
  // storage among it) some time after a page sets it, and writes what it holds and ends
  // once the website data it serves is let go, or once this process has gone. The views
  // and the web context are let go here and that process waited for, a bounded time, so
  // that a run started right after this one (an update's or a reset's relaunch, a quick
  // reopening) reads what this one stored.
  void release_web_content() {
    const auto helpers = platform::child_processes("WebKit");
    for (auto &[label, window] : windows) {
      GtkWidget *widget = window->window;
      detach(*window);
      if (widget != nullptr) gtk_widget_destroy(widget);
    }
    if (web_context != nullptr) g_object_unref(web_context);
    web_context = nullptr;
    if (!helpers) return;
    const auto deadline = std::chrono::steady_clock::now() + kWebHelperExitLimit;
    // Until each has ended and been collected (by WebKit's own child watch).
    for (long pid : *helpers) {
      while (platform::process_exists(pid) && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (platform::wait_for_process_exit(pid, std::chrono::milliseconds(10)))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // ended, not yet collected
      }
    }
  }

  // --- schemes ------------------------------------------------------------------------

  static void serve_assets(WebKitURISchemeRequest *request, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    const char *path = webkit_uri_scheme_request_get_path(request);
    SchemeAnswer answer = serve_asset_scheme(self->setup.assets, method != nullptr ? method : "GET",
                                             path != nullptr ? path : "/", self->setup.context.content_security_policy);
    finish_scheme_request(request, std::move(answer), self->setup.context.content_security_policy);
  }

  static void serve_fonts(WebKitURISchemeRequest *request, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    const char *path = webkit_uri_scheme_request_get_path(request);
    finish_scheme_request(
        request, serve_font_scheme(self->setup.fonts, method != nullptr ? method : "GET", path != nullptr ? path : ""),
        self->setup.context.content_security_policy);
  }

  // An isolated store that cannot be prepared ends the start: falling back to the
  // default store would have a verification run read and write the user's own web data.
  Result<WebKitWebContext *> make_web_context() {
    WebKitWebContext *context = nullptr;
    if (setup.main_store == MainWindowStore::ephemeral) {
      context = webkit_web_context_new_ephemeral();
    } else {
      std::filesystem::path data = platform::webview_default_store_data_dir();
      std::filesystem::path cache = platform::webview_default_store_cache_dir();
      if (setup.main_store == MainWindowStore::isolated) {
        auto id = platform::check_isolated_store_dir(setup.data_root);
        if (!id) return fail(std::string(kIsolatedWindowNotPrepared) + id.error());
        const std::string name = platform::webview_store_id_text(*id);
        data = platform::webview_store_data_dir() / name;
        cache = platform::webview_store_cache_dir() / name;
        for (const std::filesystem::path &folder : {data, cache}) {
          std::error_code error;
          std::filesystem::create_directories(folder, error);
          if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
          if (error) return fail(std::string(kIsolatedWindowNotPrepared) + error.message());
        }
      }
      WebKitWebsiteDataManager *manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    }
    webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_assets, this, nullptr);
    webkit_web_context_register_uri_scheme(context, kFontScheme, serve_fonts, this, nullptr);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    for (const char *scheme : {kAssetScheme, kFontScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    return context;
  }

  // --- the command channel ------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) {
    auto *window = static_cast<Window *>(data);
    Impl *self = window->shell;
    const char *uri = webkit_web_view_get_uri(window->view);
    // A page that is not the window's own calls as no window at all.
    const std::string label = uri != nullptr && same_origin(uri, window->origin) ? window->label : std::string();

    char *text = jsc_value_to_json(value, 0);
    std::optional<nlohmann::json> message = text != nullptr ? base::try_parse_json(text) : std::nullopt;
    g_free(text);

    JSCContext *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto answer = [self, context, reply](const Result<nlohmann::json> &result) {
      const std::string reply_json = reply_text(result);
      self->post([context, reply, reply_json] {
        JSCValue *answer_value = jsc_value_new_string(context, reply_json.c_str());
        webkit_script_message_reply_return_value(reply, answer_value);
        g_object_unref(answer_value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };

    const nlohmann::json *command = message ? base::json_member(*message, "command") : nullptr;
    if (command == nullptr || !command->is_string() || self->exiting || !self->handlers.invoke) {
      answer(fail(kUnknownCommand));
      return TRUE;
    }
    Invocation invocation;
    invocation.window_label = label;
    invocation.command = command->get<std::string>();
    invocation.payload = base::json_member_or_null(*message, "payload");
    invocation.resolve = answer;
    if (!self->handlers.invoke(std::move(invocation))) answer(fail(kUnknownCommand));
    return TRUE;
  }

  // --- web view and window signals ----------------------------------------------------

  static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    auto *window = static_cast<Window *>(data);
    if (window->shell->handlers.page_load)
      window->shell->handlers.page_load(window->label, event == WEBKIT_LOAD_FINISHED);
  }

  static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto *window = static_cast<Window *>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Every page and frame of a window stays on the window's own origin.
    if (uri != nullptr && (same_origin(uri, window->origin) || std::string_view(uri) == "about:blank")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    Impl *self = window->shell;
    if (self->exiting || !self->handlers.close_requested) return FALSE;
    return self->handlers.close_requested(window->label) ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    Impl *self = window->shell;
    self->detach(*window);
    // The main window's record lives as long as the process; others go with their widgets.
    if (window->label == kMainWindowLabel) return;
    self->forget(window);
  }

  static void on_size_allocate(GtkWidget *widget, GdkRectangle *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    if (width == window->width && height == window->height) return;
    const bool first = window->width < 0;
    window->width = width;
    window->height = height;
    window->shell->record(*window);
    if (!first && window->shell->handlers.resized) window->shell->handlers.resized(window->label);
  }

  static gboolean on_window_state(GtkWidget *, GdkEventWindowState *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    window->shell->record(*window);
    return FALSE;
  }

  static void on_visibility(GtkWidget *, gpointer data) {
    auto *window = static_cast<Window *>(data);
    window->shell->record(*window);
  }

  // --- windows ------------------------------------------------------------------------

  // Whether the page paints in the night theme: the setting, or the desktop's preference
  // when the setting follows it.
  bool night_theme() const {
    if (const std::optional<bool> night = is_night_theme(setup.theme)) return *night;
    gboolean prefer_dark = FALSE;
    gchar *theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    const std::string name = theme_name != nullptr ? theme_name : "";
    g_free(theme_name);
    return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  }

  // The window and its view show the page's background until the page paints (the view
  // draws nothing before its first frame); the menu bar keeps the desktop theme's colours.
  void paint_background(Window &window) {
    const bool night = night_theme();
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, night ? kNightBackground : kDayBackground);
    webkit_web_view_set_background_color(window.view, &colour);
    if (!background_styled) {
      background_styled = true;
      const std::string css = std::string("window.tessary-day { background-color: ") + kDayBackground +
                              "; } window.tessary-night { background-color: " + kNightBackground +
                              "; } window menubar { background-color: @theme_bg_color; }";
      GtkCssProvider *provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window.window), GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(window.window), night ? "tessary-night" : "tessary-day");
    // The X window gets the colour too: what the toolkit has not drawn yet (the window
    // just shown, an edge just grown) the X server paints with it instead of black.
    g_object_set_data_full(G_OBJECT(window.window), kSurfaceBackgroundKey, gdk_rgba_copy(&colour),
                           reinterpret_cast<GDestroyNotify>(gdk_rgba_free));
    g_signal_connect(window.window, "realize", G_CALLBACK(on_realize_background), nullptr);
  }

  static void on_realize_background(GtkWidget *widget, gpointer) {
    const auto *colour = static_cast<const GdkRGBA *>(g_object_get_data(G_OBJECT(widget), kSurfaceBackgroundKey));
    GdkWindow *surface = gtk_widget_get_window(widget);
    if (colour == nullptr || surface == nullptr) return;
    // The toolkit's only call that gives the native window a background of its own.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(surface, colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  WebKitUserContentManager *make_content_manager(Window *window) {
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    for (const std::string *script : {&host_script(), static_cast<const std::string *>(&setup.boot_script)}) {
      if (script->empty()) continue;
      WebKitUserScript *user_script =
          webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window);
    return content;
  }

  Window *create_window(const std::string &label, const std::string &title, const std::string &url, int width,
                        int height, int min_width, int min_height) {
    auto owned = std::make_unique<Window>();
    Window *window = owned.get();
    window->shell = this;
    window->label = label;
    window->origin = origin_of(url);
    windows[label] = std::move(owned);

    // The view starts the web engine's processes, which inherit whatever a library left
    // without close-on-exec (libcurl's wake-up socket pairs, for one).
    platform::close_all_on_exec();
    WebKitUserContentManager *content = make_content_manager(window);
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings *settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(window->view), min_width, min_height);

    window->window = gtk_application_window_new(application);
    g_object_set_data_full(G_OBJECT(window->window), kNativeWindowLabelKey, g_strdup(label.c_str()), g_free);
    gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), width, height);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    paint_background(*window);

    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), window);
    g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window);
    g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window);
    g_signal_connect(window->window, "size-allocate", G_CALLBACK(on_size_allocate), window);
    g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_window_state), window);
    g_signal_connect_after(window->window, "show", G_CALLBACK(on_visibility), window);
    g_signal_connect_after(window->window, "hide", G_CALLBACK(on_visibility), window);
    gtk_widget_show(GTK_WIDGET(window->view));
    record(*window);

    webkit_web_view_load_uri(window->view, url.c_str());
    return window;
  }

  void create_main_window() {
    const WindowConfig *main = find_window_config(setup.context, kMainWindowLabel);
    if (main == nullptr) return;
    // An isolated root's own store stands in for the one the configuration names.
    if (!main->create && setup.main_store != MainWindowStore::isolated) return;
    Window *window = create_window(main->label, main->title, asset_url(main->page), main->width, main->height,
                                   main->min_width, main->min_height);
    if (main->visible) gtk_widget_show(window->window);
  }

  void present(Window &window) {
    if (window.window == nullptr) return;
    gtk_widget_show(window.window);
    gtk_window_deiconify(GTK_WINDOW(window.window));
    gtk_window_present(GTK_WINDOW(window.window));
  }

  void open_window(const WebWindowSpec &spec) {
    if (web_context == nullptr) return;  // the run has ended (release_web_content)
    if (Window *existing = find(spec.label)) {
      present(*existing);
      return;
    }
    int width = spec.width;
    int height = spec.height;
    std::optional<GdkRectangle> area;
    if (Window *main = find(kMainWindowLabel); spec.fit_to_main_monitor && main != nullptr && main->window != nullptr) {
      GdkWindow *surface = gtk_widget_get_window(main->window);
      GdkDisplay *display = gtk_widget_get_display(main->window);
      GdkMonitor *monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                               : gdk_display_get_primary_monitor(display);
      if (monitor != nullptr) {
        GdkRectangle geometry;
        gdk_monitor_get_geometry(monitor, &geometry);  // logical pixels already
        width = std::clamp(geometry.width - 48, 1, spec.width);
        height = std::clamp(geometry.height - 72, 1, spec.height);
        area = geometry;
      }
    }
    Window *window = create_window(spec.label, spec.title, spec.url, width, height, std::min(width, spec.min_width),
                                   std::min(height, spec.min_height));
    if (area)
      gtk_window_move(GTK_WINDOW(window->window), area->x + (area->width - width) / 2,
                      area->y + (area->height - height) / 2);
    present(*window);
  }

  static void on_activate(GApplication *, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    // Nothing is created twice should the application be activated again.
    if (self->find(kMainWindowLabel) != nullptr) return;
    self->create_main_window();
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

GtkShell::~GtkShell() = default;

Result<std::unique_ptr<GtkShell>> GtkShell::build(GtkShellSetup setup) {
  g_set_prgname("tessary");
  g_set_application_name(kProductName);
  GError *error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "cannot open the display";
    if (error != nullptr) g_error_free(error);
    return fail(reason);
  }
  auto impl = std::make_unique<Impl>();
  impl->setup = std::move(setup);
  // One instance per data directory is the native-auth socket's business, not the
  // session bus's: two data roots may each have their own instance.
  impl->application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  gtk_window_set_default_icon_name(kApplicationId);
  auto context = impl->make_web_context();
  if (!context) return fail(context.error());
  impl->web_context = *context;
  g_signal_connect(impl->application, "activate", G_CALLBACK(Impl::on_activate), impl.get());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_handlers(GtkShellHandlers handlers) { impl_->handlers = std::move(handlers); }

int GtkShell::run() {
  // The windows are hidden, never removed, so the application holds itself.
  g_application_hold(G_APPLICATION(impl_->application));
  g_application_run(G_APPLICATION(impl_->application), 0, nullptr);
  impl_->release_web_content();
  return impl_->exit_code;
}

void GtkShell::quit(int code) {
  Impl *impl = impl_.get();
  impl->post([impl, code] {
    impl->exiting = true;
    impl->exit_code = code;
    g_application_quit(G_APPLICATION(impl->application));
  });
}

void GtkShell::post(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted, new PostedTask{std::move(task)},
                     free_posted);
}

void GtkShell::emit(std::string_view event, const nlohmann::json &payload) {
  Impl *impl = impl_.get();
  impl->post([impl, script = event_script(event, payload)] {
    for (auto &[label, window] : impl->windows) {
      if (window->view == nullptr || !window_receives_events(impl->setup.context, label)) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::request_exit(int code) {
  Impl *impl = impl_.get();
  impl->post([impl, code] {
    if (impl->exiting) return;
    if (impl->handlers.exit_requested && !impl->handlers.exit_requested()) return;
    impl->exiting = true;
    if (impl->handlers.exit) impl->handlers.exit();
    impl->exit_code = code;
    g_application_quit(G_APPLICATION(impl->application));
  });
}

bool GtkShell::window_exists(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.find(label) != impl_->states.end();
}

std::optional<WindowState> GtkShell::window_state(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->states.find(label);
  if (it == impl_->states.end()) return std::nullopt;
  return it->second;
}

void GtkShell::show_main_window() {
  Impl *impl = impl_.get();
  impl->post([impl] {
    if (Impl::Window *main = impl->find(kMainWindowLabel)) impl->present(*main);
  });
}

void GtkShell::hide_window(std::string_view label) {
  Impl *impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    if (Impl::Window *window = impl->find(label); window != nullptr && window->window != nullptr)
      gtk_widget_hide(window->window);
  });
}

void GtkShell::close_window(std::string_view label) {
  Impl *impl = impl_.get();
  impl->post([impl, label = std::string(label)] {
    if (Impl::Window *window = impl->find(label); window != nullptr && window->window != nullptr)
      gtk_window_close(GTK_WINDOW(window->window));
  });
}

void GtkShell::evaluate_script(std::string_view label, std::string script) {
  Impl *impl = impl_.get();
  impl->post([impl, label = std::string(label), script = std::move(script)] {
    if (Impl::Window *window = impl->find(label); window != nullptr && window->view != nullptr)
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::open_window(WebWindowSpec spec) {
  Impl *impl = impl_.get();
  impl->post([impl, spec = std::move(spec)] { impl->open_window(spec); });
}

void GtkShell::with_native_window(std::string_view label, std::function<void(void *window, void *view)> task) {
  Impl *impl = impl_.get();
  impl->post([impl, label = std::string(label), task = std::move(task)] {
    Impl::Window *window = impl->find(label);
    task(window != nullptr ? window->window : nullptr, window != nullptr ? window->view : nullptr);
  });
}

}  // namespace tessary::shell
