// The tray icon on Linux, on the GTK thread (gtk_loop.h).
//
// Current desktops show tray icons as StatusNotifierItems over D-Bus:
// libayatana-appindicator3 exports ours with its menu (hosts open the menu
// on a click, so "Открыть Tavmir" is its first item). Where no
// StatusNotifier host runs, the indicator falls back to an XEmbed icon: our
// subclass of AppIndicator makes that a GtkStatusIcon whose left click
// opens the app and whose right click shows the same menu. The icon counts
// as shown while a StatusNotifier host holds it or the XEmbed icon is
// embedded in a tray.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/gtk_loop.h"
#include "app/platform.h"
#include "base/event.h"
#include "base/paths.h"

namespace tavmir::app {

namespace {

constexpr const char* kHostKey = "tavmir-tray-host";
constexpr const char* kIdKey = "tavmir-menu-id";
constexpr const char* kIconName = "tavmir-tray";
constexpr const char* kIconFile = "tavmir-tray.png";
constexpr const char* kStockIconName = "network-server";  // when the icon file cannot be written

// isEmbedded: the XEmbed icon sits in a tray now (GtkStatusIcon is
// deprecated in GTK 3, and still what XEmbed trays show).
bool isEmbedded(GObject* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void onEmbedded(GObject* icon, GParamSpec*, gpointer host);

class gtkTrayHost;
gtkTrayHost* hostOf(gpointer obj) { return static_cast<gtkTrayHost*>(g_object_get_data(G_OBJECT(obj), kHostKey)); }

GtkStatusIcon* makeFallback(AppIndicator* ind);
void dropFallback(AppIndicator* ind, GtkStatusIcon* icon);

void indicatorClassInit(gpointer klass, gpointer) {
  auto* c = static_cast<AppIndicatorClass*>(klass);
  c->fallback = makeFallback;
  c->unfallback = dropFallback;
}

// indicatorType is AppIndicator with our XEmbed fallback.
GType indicatorType() {
  static GType t = g_type_register_static_simple(APP_INDICATOR_TYPE, "TavmirIndicator", sizeof(AppIndicatorClass),
                                                 indicatorClassInit, sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return t;
}

class gtkTrayHost : public TrayHost {
 public:
  ~gtkTrayHost() override {
    Remove();
    if (!gtk::Available()) return;
    gtk::Call([this] {
      if (indicator_ != nullptr) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_set_data(indicator_, kHostKey, nullptr);
        g_object_unref(indicator_);
      }
      if (icon_ != nullptr) g_signal_handlers_disconnect_by_data(icon_, this);
      if (menu_ != nullptr) {
        gtk_container_foreach(
            GTK_CONTAINER(menu_), +[](GtkWidget* w, gpointer h) { g_signal_handlers_disconnect_by_data(w, h); }, this);
        g_object_unref(menu_);
      }
      if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    });
  }

  Status Run(const TrayOptions& o) override {
    if (!gtk::Available()) return MakeError("tray: no display (no tray icon)");
    o_ = o;
    gtk::Call([this] { create(); });
    removed_.Wait();
    return OK();
  }

  void Remove() override {
    if (removed_.IsSet()) return;
    if (gtk::Available()) {
      gtk::Call([this] {
        if (indicator_ != nullptr) app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_PASSIVE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (icon_ != nullptr) gtk_status_icon_set_visible(icon_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      });
    }
    removed_.Set();
  }

  // The XEmbed icon, made by the indicator when no StatusNotifier host
  // runs, and dropped when one appears.
  GtkStatusIcon* fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = pixbuf_ != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf_)
                                             : gtk_status_icon_new_from_icon_name(kStockIconName);
    gtk_status_icon_set_tooltip_text(icon, o_.tooltip.c_str());
    gtk_status_icon_set_title(icon, o_.tooltip.c_str());
    gtk_status_icon_set_name(icon, "tavmir");
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer h) {
                       static_cast<gtkTrayHost*>(h)->activate();
                     }),
                     this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer h) {
                       static_cast<gtkTrayHost*>(h)->popup();
                     }),
                     this);
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(onEmbedded), this);
    icon_ = icon;
    return icon;
  }

  void unfallback(GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(icon, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
    if (icon_ == icon) icon_ = nullptr;
    setEmbedded(false);
  }

 private:
  void create() {
    pixbuf_ = gtk::PixbufFromPNG(o_.iconPNG);
    std::string themePath;
    const char* iconName = kStockIconName;
    if (auto dir = AppRuntimeDir()) {
      std::string file = base::PathToUTF8(base::PathFromUTF8(*dir) / kIconFile);
      if (base::WritePrivateFile(file, AsBytes(o_.iconPNG))) {
        themePath = *dir;
        iconName = kIconName;
      }
    }

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : o_.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data(G_OBJECT(mi), kIdKey, GINT_TO_POINTER(item.id));
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer h) {
                         static_cast<gtkTrayHost*>(h)->command(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), kIdKey)));
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);

    indicator_ = G_OBJECT(g_object_new(indicatorType(), "id", "tavmir", "category", "ApplicationStatus", "icon-name",
                                       iconName, nullptr));
    g_object_set_data(indicator_, kHostKey, this);
    if (!themePath.empty()) app_indicator_set_icon_theme_path(APP_INDICATOR(indicator_), themePath.c_str());
    app_indicator_set_title(APP_INDICATOR(indicator_), o_.tooltip.c_str());
    app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu_));
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer h) {
                       static_cast<gtkTrayHost*>(h)->setConnected(connected);
                     }),
                     this);
    app_indicator_set_status(APP_INDICATOR(indicator_), APP_INDICATOR_STATUS_ACTIVE);
  }

  void activate() {
    if (o_.onActivate) o_.onActivate();
  }
  void command(int id) {
    if (o_.onCommand) o_.onCommand(id);
  }
  void popup() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }
  void setConnected(bool c) {
    connected_ = c;
    report();
  }

 public:
  // setEmbedded: the XEmbed icon entered or left a tray.
  void setEmbedded(bool e) {
    embedded_ = e;
    report();
  }

 private:
  void report() {
    bool shown = connected_ || embedded_;
    if (shown == shown_) return;
    shown_ = shown;
    if (o_.onShown) o_.onShown(shown);
  }

  TrayOptions o_;
  // GTK-thread state.
  GObject* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GdkPixbuf* pixbuf_ = nullptr;
  GtkStatusIcon* icon_ = nullptr;
  bool connected_ = false, embedded_ = false, shown_ = false;
  base::Event removed_;
};

void onEmbedded(GObject* icon, GParamSpec*, gpointer host) {
  static_cast<gtkTrayHost*>(host)->setEmbedded(isEmbedded(icon));
}

GtkStatusIcon* makeFallback(AppIndicator* ind) {
  gtkTrayHost* h = hostOf(ind);
  return h != nullptr ? h->fallback() : nullptr;
}

void dropFallback(AppIndicator* ind, GtkStatusIcon* icon) {
  if (gtkTrayHost* h = hostOf(ind)) h->unfallback(icon);
}

}  // namespace

std::unique_ptr<TrayHost> NewTrayHost() { return std::make_unique<gtkTrayHost>(); }

}  // namespace tavmir::app
