// Every file that uses Asio must build the same thread type: a thread pool whose threads are started by
// one file's code and joined by another's closes handles it does not own.

// Standard thread headers first (they bring in pthread.h under mingw), Asio after them.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detail/event.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/thread.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <typeinfo>

namespace quorblend::host::asio_order {

std::string thread_types_asio_first();

namespace {

TEST(AsioThreads, the_thread_types_do_not_depend_on_the_include_order) {
  EXPECT_EQ(thread_types_asio_first(), std::string(typeid(boost::asio::detail::thread).name()) + " " +
                                          typeid(boost::asio::detail::mutex).name() + " " +
                                          typeid(boost::asio::detail::event).name());
}

}  // namespace
}  // namespace quorblend::host::asio_order
