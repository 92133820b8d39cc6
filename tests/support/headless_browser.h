// A real browser for tests of the live page: headless Chromium driven over
// the DevTools protocol on a pipe (--remote-debugging-pipe: requests on
// descriptor 3, answers on 4, each a JSON text ending in a NUL byte), so
// no port and no driver program are needed. Every wait is bounded.
#pragma once

#include "tests/support/tool_run.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

namespace lornit::test {

class HeadlessBrowser {
public:
    // Nothing, with `why` set, when there is no Chromium or it does not
    // answer. `more`: further command-line switches (a host resolver rule).
    static std::unique_ptr<HeadlessBrowser> Start(QString& why, int width = 1400, int height = 1000,
                                                  const QStringList& more = {}) {
        QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (program.isEmpty()) {
            program = QStandardPaths::findExecutable(QStringLiteral("chromium-browser"));
        }
        if (program.isEmpty()) {
            why = QStringLiteral("chromium is not installed (scripts/setup.sh --test installs it)");
            return nullptr;
        }
        std::unique_ptr<HeadlessBrowser> b(new HeadlessBrowser);
        if (!b->profile_.isValid() || ::pipe2(b->toChrome_, O_CLOEXEC) != 0 ||
            ::pipe2(b->fromChrome_, O_CLOEXEC) != 0) {
            why = QStringLiteral("no temporary directory or pipe");
            return nullptr;
        }
        QStringList args{QStringLiteral("--headless=new"),
                         QStringLiteral("--remote-debugging-pipe"),
                         QStringLiteral("--user-data-dir=") + b->profile_.path(),
                         QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"),
                         QStringLiteral("--disable-gpu"),
                         QStringLiteral("--disable-dev-shm-usage"),
                         QStringLiteral("--disable-extensions"),
                         QStringLiteral("--hide-scrollbars"),
                         QStringLiteral("--window-size=%1,%2").arg(width).arg(height)};
        args << more << QStringLiteral("about:blank");
        // Its sandbox refuses to run as root (CI runs as root).
        if (::geteuid() == 0) {
            args.prepend(QStringLiteral("--no-sandbox"));
        }
        const int in = b->toChrome_[0];
        const int out = b->fromChrome_[1];
        ToolRunOptions how;
        how.inChild = [in, out] {
            // Out of the way first: either end may already be 3 or 4.
            const int a = ::fcntl(in, F_DUPFD_CLOEXEC, 10);
            const int c = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
            if (a < 0 || c < 0 || ::dup2(a, 3) != 3 || ::dup2(c, 4) != 4) {
                ::_exit(127);
            }
        };
        // Its own log (D-Bus, GPU) is noise in a test's output.
        how.stdoutFile = how.stderrFile = QProcess::nullDevice();
        b->process_.emplace(program, args, std::move(how));
        if (!b->process_->started()) {
            why = QStringLiteral("chromium did not start: ") + b->process_->errorString();
            return nullptr;
        }
        ::close(b->toChrome_[0]);
        ::close(b->fromChrome_[1]);
        b->toChrome_[0] = b->fromChrome_[1] = -1;
        if (b->call(QStringLiteral("Browser.getVersion")).isEmpty()) {
            why = QStringLiteral("chromium does not answer on its DevTools pipe");
            return nullptr;
        }
        return b;
    }

    ~HeadlessBrowser() {
        if (process_ && process_->running()) {
            call(QStringLiteral("Browser.close"), {}, {}, 3000);
            process_->finish(5000);
        }
        for (int fd : {toChrome_[0], toChrome_[1], fromChrome_[0], fromChrome_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The result of a command; empty when it failed or took too long
    // (`error` then says why).
    QJsonObject call(const QString& method, const QJsonObject& params = {}, const QString& session = {},
                     int timeoutMs = 15000) {
        const int id = ++lastId_;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        if (!session.isEmpty()) {
            message[QStringLiteral("sessionId")] = session;
        }
        QByteArray text = QJsonDocument(message).toJson(QJsonDocument::Compact);
        text.append('\0');
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t n = ::write(toChrome_[1], text.constData() + done, static_cast<size_t>(text.size() - done));
            if (n <= 0) {
                error = QStringLiteral("cannot write to chromium");
                return {};
            }
            done += n;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            qsizetype end;
            while ((end = buffer_.indexOf('\0')) >= 0) {
                const QJsonObject answer = QJsonDocument::fromJson(buffer_.left(end)).object();
                buffer_.remove(0, end + 1);
                if (answer.value(QStringLiteral("id")).toInt() != id) {
                    continue;  // an event, or an answer given up on
                }
                if (answer.contains(QStringLiteral("error"))) {
                    error = QString::fromUtf8(QJsonDocument(answer[QStringLiteral("error")].toObject()).toJson());
                    return {};
                }
                return answer[QStringLiteral("result")].toObject();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                error = method + QStringLiteral(": no answer in time");
                return {};
            }
            pollfd p{fromChrome_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::read(fromChrome_[0], chunk, sizeof chunk);
            if (n <= 0) {
                error = QStringLiteral("chromium went away");
                return {};
            }
            buffer_.append(chunk, n);
        }
    }

    // A new tab showing `url`; its session for the calls below, empty when
    // it could not be opened.
    QString open(const QString& url) {
        const QJsonObject target = call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), url}});
        const QJsonObject attached = call(QStringLiteral("Target.attachToTarget"),
                                          {{QStringLiteral("targetId"), target[QStringLiteral("targetId")]},
                                           {QStringLiteral("flatten"), true}});
        return attached[QStringLiteral("sessionId")].toString();
    }

    // The value of a JavaScript expression in the page (strings, numbers,
    // booleans; objects by value). Promises are awaited.
    QJsonValue evaluate(const QString& session, const QString& expression) {
        const QJsonObject r = call(QStringLiteral("Runtime.evaluate"),
                                   {{QStringLiteral("expression"), expression},
                                    {QStringLiteral("returnByValue"), true},
                                    {QStringLiteral("awaitPromise"), true}},
                                   session);
        if (r.contains(QStringLiteral("exceptionDetails"))) {
            error = QString::fromUtf8(QJsonDocument(r[QStringLiteral("exceptionDetails")].toObject()).toJson());
            return {};
        }
        return r[QStringLiteral("result")].toObject()[QStringLiteral("value")];
    }

    // A PNG of the whole page, as tall as its content.
    QByteArray screenshot(const QString& session, int width) {
        const int height = evaluate(session, QStringLiteral("document.documentElement.scrollHeight")).toInt(1000);
        call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
             {{QStringLiteral("width"), width}, {QStringLiteral("height"), height},
              {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), false}},
             session);
        const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), "png"}}, session);
        return QByteArray::fromBase64(shot[QStringLiteral("data")].toString().toLatin1());
    }

    QString error;

private:
    HeadlessBrowser() = default;
    QTemporaryDir profile_;
    std::optional<ChildProcess> process_;
    int toChrome_[2] = {-1, -1};
    int fromChrome_[2] = {-1, -1};
    QByteArray buffer_;
    int lastId_ = 0;
};

}  // namespace lornit::test
