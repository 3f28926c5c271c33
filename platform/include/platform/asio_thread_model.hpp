#pragma once
// Read first by every Windows file that reaches Asio (the build puts it in front of each one). Asio
// must see one thread model in every file of the program: without BOOST_ASIO_HAS_PTHREADS it chooses
// by whether pthread.h happens to be in already, and two files that include in another order make two
// different classes under one name, of which the linker keeps one.
#if defined(_WIN32) && !defined(BOOST_ASIO_HAS_PTHREADS)
#error "BOOST_ASIO_HAS_PTHREADS must be defined for every Windows target (cmake/QbHelpers.cmake)"
#endif
