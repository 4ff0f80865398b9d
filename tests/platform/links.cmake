target_link_libraries(${name} PRIVATE page_assets product_icons webkit_bridge webview2_page autostart_linux)
