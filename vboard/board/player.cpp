#include "player.hpp"

#include "quiet_thread.hpp"

namespace vboard
{

using scenario::Event;

void apply(VirtualBoard& board, const Event& event)
{
    switch (event.kind) {
    case Event::Kind::adc:
        board.set_adc(event.text + "\n");
        break;
    case Event::Kind::adc_gone:
        board.remove_adc();
        break;
    case Event::Kind::gpio:
        board.export_gpio(event.text);
        break;
    case Event::Kind::gpio_gone:
        board.unexport_gpio();
        break;
    case Event::Kind::edge:
        // An edge on a line nobody exported exports it first.
        if (!board.gpio_exported())
            board.export_gpio(event.text);
        else
            board.edge_to(event.text);
        break;
    }
}

Player::Player(VirtualBoard& board, std::vector<std::unique_ptr<scenario::Source>> sources,
               double speed)
    : board_(board), speed_(speed), start_(Clock::now())
{
    for (auto& source : sources) {
        Pending pending{std::move(source), std::nullopt};
        pending.next = pending.source->next();
        pending_.push_back(std::move(pending));
    }
}

void Player::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Player::start()
{
    start_ = Clock::now();
    play_due();
    thread_ = quiet_thread([this] { play_until_stopped(); });
}

std::string Player::error()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void Player::play_until_stopped()
{
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            const auto next = play_due();
            lock.lock();
            if (!next) {
                stop_.wait(lock, [this] { return stopping_; });
            } else {
                stop_.wait_until(lock, *next, [this] { return stopping_; });
            }
        }
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = e.what();
    }
}

Player::Clock::time_point Player::due(const Event& event) const
{
    return start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(
               static_cast<double>(event.at.count()) / speed_));
}

std::optional<Player::Clock::time_point> Player::play_due()
{
    for (;;) {
        // The earliest event of all sources, so that two sources interleave
        // in time order.
        Pending* earliest = nullptr;
        for (Pending& p : pending_)
            if (p.next && (earliest == nullptr || p.next->at < earliest->next->at))
                earliest = &p;
        if (earliest == nullptr)
            return std::nullopt;
        const Clock::time_point when = due(*earliest->next);
        if (when > Clock::now())
            return when;
        const Event event = *earliest->next;
        earliest->next = earliest->source->next();
        apply(board_, event);
        if (on_played)
            on_played(event);
    }
}

} // namespace vboard
