// The native app window on Linux: a GTK window holding a WebKitGTK 4.1 web
// view, run on the GTK thread (gtk_loop.h).
//
// The window has a fixed client size (not resizable: no sizing border, no
// maximise), is centred, carries the app icon (decoded from memory) and a
// fixed title. The web view has no context menu and no developer tools,
// and keeps nothing on disk (an ephemeral web context: no cache that could
// replay an old stream answer).
//
// WebKitGTK shows the Motion-JPEG picture. Its WebCodecs decoder depends on
// the GStreamer plugins installed (H.264 needs gstreamer1.0-libav): when the
// H.26x stream answer names a codec that VideoDecoder.isConfigSupported
// refuses, the window reports the page as unsupported and the shell moves
// it to a browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

#include "app/gtk_loop.h"
#include "app/platform.h"
#include "base/event.h"

namespace tavmir::app {

namespace {

// The H.26x stream route of the app server and the header naming its codec.
constexpr const char* kH26xPath = "/h26x";
constexpr const char* kCodecHeader = "X-Codec";

constexpr const char* kProbeDecoder =
    "if (typeof VideoDecoder === 'undefined') return false;"
    "const s = await VideoDecoder.isConfigSupported({codec: codec, optimizeForLatency: true});"
    "return s.supported === true;";

// viewState is what the GTK callbacks reach. It outlives the widgets: the
// decoder probe's callback may come after the window is gone, so it holds a
// weak reference.
struct viewState {
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::function<bool()> onClose;
  std::function<void(const std::string&)> onUnsupported;
  base::Event destroyed;
};

using stateRef = std::shared_ptr<viewState>;

gboolean onDeleteEvent(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* st = static_cast<viewState*>(data);
  if (st->onClose && st->onClose()) {
    gtk_widget_hide(w);
    return TRUE;
  }
  return FALSE;  // the default handler destroys the window
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<viewState*>(data);
  st->window = nullptr;
  st->view = nullptr;
  st->destroyed.Set();
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu
}

void onProbeDone(GObject* source, GAsyncResult* res, gpointer data) {
  auto* probe = static_cast<std::pair<std::weak_ptr<viewState>, std::string>*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  bool supported = v != nullptr && jsc_value_to_boolean(v);
  if (v != nullptr) g_object_unref(v);
  bool cancelled = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (err != nullptr) g_error_free(err);
  if (auto st = probe->first.lock(); st && st->window != nullptr && !cancelled && !supported && st->onUnsupported) {
    st->onUnsupported("no " + probe->second + " video decoder");
  }
  delete probe;
}

// onResponse: the H.26x stream answered; ask the page whether it can decode
// the codec the answer names.
void onResponse(WebKitWebResource* resource, GParamSpec*, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<viewState>*>(data);
  auto st = weak->lock();
  if (!st || st->view == nullptr) return;
  WebKitURIResponse* r = webkit_web_resource_get_response(resource);
  if (r == nullptr || webkit_uri_response_get_status_code(r) != 200) return;
  SoupMessageHeaders* h = webkit_uri_response_get_http_headers(r);
  const char* codec = h != nullptr ? soup_message_headers_get_one(h, kCodecHeader) : nullptr;
  if (codec == nullptr) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "codec", "s", codec);
  webkit_web_view_call_async_javascript_function(st->view, kProbeDecoder, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, onProbeDone,
                                                 new std::pair<std::weak_ptr<viewState>, std::string>(st, codec));
}

void deleteWeak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<viewState>*>(data); }

void onResourceLoad(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<viewState>*>(data);
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page = webkit_web_view_get_uri(view);
  if (uri == nullptr || page == nullptr) return;
  // Only the app's own stream route: same scheme, host and port as the page.
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  GUri* p = g_uri_parse(page, G_URI_FLAGS_NONE, nullptr);
  bool ours = u != nullptr && p != nullptr && std::strcmp(g_uri_get_path(u), kH26xPath) == 0 &&
              g_strcmp0(g_uri_get_host(u), g_uri_get_host(p)) == 0 && g_uri_get_port(u) == g_uri_get_port(p) &&
              g_strcmp0(g_uri_get_scheme(u), g_uri_get_scheme(p)) == 0;
  if (u != nullptr) g_uri_unref(u);
  if (p != nullptr) g_uri_unref(p);
  if (!ours) return;
  g_signal_connect_data(resource, "notify::response", G_CALLBACK(onResponse),
                        new std::weak_ptr<viewState>(*weak), deleteWeak, GConnectFlags(0));
}

class webkitWebView : public WebView {
 public:
  explicit webkitWebView(stateRef st) : st_(std::move(st)) {}

  ~webkitWebView() override {
    gtk::Call([st = st_] {
      if (st->window != nullptr) gtk_widget_destroy(st->window);
    });
  }

  void SetCloseHandler(std::function<bool()> hideInstead) override {
    gtk::Call([&] { st_->onClose = std::move(hideInstead); });
  }
  void SetUnsupportedHandler(std::function<void(const std::string&)> fn) override {
    gtk::Call([&] { st_->onUnsupported = std::move(fn); });
  }
  void Navigate(const std::string& url) override {
    gtk::Post([st = st_, url] {
      if (st->view != nullptr) webkit_web_view_load_uri(st->view, url.c_str());
    });
  }
  void Run() override {
    gtk::Post([st = st_] {
      if (st->window != nullptr) gtk_widget_show_all(st->window);
    });
    st_->destroyed.Wait();
  }
  void Show() override {
    gtk::Post([st = st_] {
      if (st->window == nullptr) return;
      gtk_widget_show(st->window);
      gtk_window_deiconify(GTK_WINDOW(st->window));
      gtk_window_present(GTK_WINDOW(st->window));
    });
  }
  void Hide() override {
    gtk::Post([st = st_] {
      if (st->window != nullptr) gtk_widget_hide(st->window);
    });
  }
  void Destroy() override {
    gtk::Post([st = st_] {
      if (st->window != nullptr) gtk_widget_destroy(st->window);
    });
  }

 private:
  stateRef st_;
};

}  // namespace

Result<std::unique_ptr<WebView>> NewWebView(const WebViewOptions& o) {
  if (const char* v = std::getenv("TAVMIR_NATIVE_WINDOW"); v != nullptr && std::strcmp(v, "0") == 0) {
    return MakeError("app: native window disabled");
  }
  if (!gtk::Available()) return MakeError("app: no display");
  auto st = std::make_shared<viewState>();
  gtk::Call([&] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), o.title.c_str());
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(w), o.width, o.height);
    if (GdkPixbuf* icon = gtk::PixbufFromPNG(o.iconPNG)) {
      gtk_window_set_icon(GTK_WINDOW(w), icon);
      g_object_unref(icon);
    }

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view), o.width, o.height);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
    if (o.fixedSize) gtk_window_set_resizable(GTK_WINDOW(w), FALSE);

    st->window = w;
    st->view = view;
    g_signal_connect(w, "delete-event", G_CALLBACK(onDeleteEvent), st.get());
    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), st.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect_data(view, "resource-load-started", G_CALLBACK(onResourceLoad),
                          new std::weak_ptr<viewState>(st), deleteWeak, GConnectFlags(0));
  });
  return std::unique_ptr<WebView>(new webkitWebView(std::move(st)));
}

}  // namespace tavmir::app
