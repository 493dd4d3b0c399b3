// BoardState: each request and input taken under the board's one lock.
#include "board_state.hpp"

#include <utility>

namespace vboard
{

BoardState::BoardState(const std::function<void()>& wake_waiters)
    : line_(wake_waiters), iio_(wake_waiters), tree_(Devices{line_, iio_, intents_})
{
}

std::optional<BoardState::Attributes> BoardState::stat(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.stat(path);
}

std::optional<std::vector<std::string>> BoardState::list(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.list(path);
}

std::optional<std::string> BoardState::link(std::string_view path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.link(path);
}

int BoardState::open(std::string_view path, bool read, bool write, std::uint64_t& handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.open(path, read, write, handle);
}

void BoardState::release(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tree_.release(handle);
}

int BoardState::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.read(handle, offset, size, text);
}

int BoardState::write(std::uint64_t handle, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.write(handle, text);
}

unsigned BoardState::poll(std::uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.poll(handle);
}

void BoardState::listen_to_intents(IntentListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    intents_ = std::move(listener);
}

void BoardState::listen_to_readers(ReaderListener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tree_.listen_to_readers(std::move(listener));
}

unsigned long BoardState::line_events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.value_events();
}

void BoardState::set_wiring(Wiring wiring)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.set_wiring(wiring);
}

void BoardState::emulate_gpio_interface(const std::vector<GpioChip>& chips, int offset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.emulate_interface(chips, offset);
}

void BoardState::add_gpio_chip(const GpioChip& chip)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.add_chip(chip);
}

bool BoardState::gpio_interface_emulated()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.interface();
}

void BoardState::remove_gpio_class()
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.remove_class();
}

int BoardState::line_number()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.number();
}

void BoardState::set_converter_name(std::string_view name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.set_converter_name(name);
}

void BoardState::add_iio_device(std::string_view name, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.add(name, text);
}

int BoardState::converter_number()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return iio_.converter_number();
}

void BoardState::export_line(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.export_line(pressed);
}

void BoardState::unexport_line()
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.unexport_line();
}

void BoardState::set_level(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.set_level(pressed);
}

int BoardState::edge_to(bool pressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.edge_to(pressed);
}

void BoardState::show_odd_value(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.show_odd_value(text);
}

void BoardState::fail_writes(Node file, int error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tree_.fail_writes(file, error);
}

void BoardState::hide(Node file)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.hide(file);
}

void BoardState::set_adc(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.set_converter(Adc::present, text);
}

void BoardState::set_adc_absent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.set_converter(Adc::absent);
}

void BoardState::set_adc_failing()
{
    std::lock_guard<std::mutex> lock(mutex_);
    iio_.set_converter(Adc::failing);
}

bool BoardState::line_exported()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.exported();
}

std::string BoardState::value_text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.value_text();
}

Level BoardState::pin()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.pin();
}

} // namespace vboard
