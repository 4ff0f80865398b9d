// Leak reports that belong to the system's GUI libraries, not to our code:
// fontconfig's caches, JavaScriptCore's and GTK's process-wide state, and the
// D-Bus connection GTK's accessibility bridge opens (libatspi over libdbus). Read by
// LeakSanitizer in sanitizer builds; ignored otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libayatana-appindicator3.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbusmenu-gtk3.so\n"
           "leak:libdbus-1.so\n";
}
