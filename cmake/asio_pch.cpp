// The one source of tolv_asio_pch: the target exists to build the precompiled
// <boost/asio.hpp> that every ASIO module reuses (cmake/TolvModule.cmake).
