// Asio before any standard header: nothing has brought in pthread.h yet when Asio picks its thread type.
#include <boost/asio/detail/event.hpp>
#include <boost/asio/detail/mutex.hpp>
#include <boost/asio/detail/thread.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <typeinfo>

namespace quorblend::host::asio_order {

std::string thread_types_asio_first() {
  return std::string(typeid(boost::asio::detail::thread).name()) + " " + typeid(boost::asio::detail::mutex).name() + " " +
         typeid(boost::asio::detail::event).name();
}

}  // namespace quorblend::host::asio_order
