#ifndef MIBBET_SERVE_ROUTINE_LIBRARY_H
#define MIBBET_SERVE_ROUTINE_LIBRARY_H

#include "routines/routine.h"

#include <memory>
#include <mutex>
#include <string>

// The server's routines, which SIGHUP may replace while requests read them:
// a job keeps the routine it started with.
class RoutineLibrary {
public:
    explicit RoutineLibrary(RoutineBook book = {}) : book_(std::make_shared<RoutineBook>(std::move(book))) {}

    std::shared_ptr<const RoutineBook> book() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return book_;
    }
    void replace(RoutineBook book)
    {
        auto fresh = std::make_shared<RoutineBook>(std::move(book));
        std::lock_guard<std::mutex> lock(mutex_);
        book_ = std::move(fresh);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RoutineBook> book_;
};

#endif
