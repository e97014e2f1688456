// The one source of tolv_test_pch and tolv_asio_test_pch: the targets exist to build
// the precompiled headers every module's test binary reuses (cmake/TolvModule.cmake).
