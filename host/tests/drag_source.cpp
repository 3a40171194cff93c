// A window that offers one link to be dragged, as a browser's page would: the
// drop test drags it onto the app's window. Prints "drag began" and
// "drag ended: ..." on standard output as the toolkit reports them.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string dragged_link;

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
    if (info == 0) {
        const gchar* uris[] = {dragged_link.c_str(), nullptr};
        gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
    } else {
        gtk_selection_data_set_text(data, dragged_link.c_str(), -1);
    }
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
    std::printf("target offers action %d\n", static_cast<int>(action));
    std::fflush(stdout);
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
    g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
    std::printf("drag began\n");
    std::fflush(stdout);
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
    std::printf("drag ended: refused (%d)\n", static_cast<int>(result));
    std::fflush(stdout);
    return TRUE;  // no animation back to the source
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
    std::printf("drag ended\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane-drag-source LINK\n");
        return 2;
    }
    dragged_link = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Corvane drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), box);
    const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                                      {const_cast<gchar*>("text/plain"), 0, 1}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 2, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), nullptr);
    g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Beside the app's window, which opens in the top left corner.
    gtk_window_move(GTK_WINDOW(window), 1380, 860);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
