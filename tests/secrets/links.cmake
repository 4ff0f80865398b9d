# The platform's credential store, against a real Secret Service
# (gnome-keyring-daemon in a D-Bus session of the test's own).
target_link_libraries(${name} PRIVATE secret_store)
