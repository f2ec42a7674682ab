/*
 * Keeps the Boost.Asio thread pool inside Impl, so files that include the header don't need Boost.
 */
#include "app/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ovik::app {

struct Runtime::Impl {
  explicit Impl(unsigned n) : pool(n) {}
  boost::asio::thread_pool pool;
};

// A request for 0 threads gets one, as a pool without workers would run nothing.
Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(threads ? threads : 1)) {}

Runtime::~Runtime() {
  // Queued tasks that haven't begun are dropped; join() then waits for the running ones.
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(impl_->pool, std::move(task));
}

}  // namespace ovik::app
