# The Windows layer cannot run here; it is compiled with the cross compiler.
add_test(NAME platform_windows_cross_compile
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/cross_compile_windows.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(platform_windows_cross_compile PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
