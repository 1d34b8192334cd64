#include "app/history_window.h"

#include "search/search_desk.h"

#include <QPointer>

namespace {
// A few screens of rows: enough to scroll at once, little to read.
constexpr qsizetype runs_page_size = 200;
} // namespace

// The window on the journal through the desk. Kept apart from the window
// itself, which knows nothing of the desk: its tests give it other sources.
rg_history_window::rg_history_window(rg_search_desk& desk, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    build();
    QPointer<rg_search_desk> source(&desk);
    // A stretch at a time: the window opens on the latest whatever the
    // journal holds, the rest read as the list is scrolled.
    read_runs = [this, source] {
        if (!source)
            return;
        QPointer<rg_history_window> self(this);
        source->read_runs_page(0, runs_page_size, [self](const rg_journal_runs_page& page) {
            if (!self)
                return;
            self->set_journal_totals(page.run_total, page.period_total);
            self->show_runs(page.runs, page.more);
        });
    };
    read_older_runs = [this, source](qint64 older_than) {
        if (!source)
            return;
        QPointer<rg_history_window> self(this);
        source->read_runs_page(older_than, runs_page_size,
                               [self, older_than](const rg_journal_runs_page& page) {
                                   if (self)
                                       self->add_older_runs(older_than, page.runs, page.more);
                               });
    };
    read_run =
        [source](
            qint64 run_id,
            std::function<void(const rg_journal_run&, const QList<rg_journal_period>&)> answer) {
            if (!source)
                return;
            source->read_run(run_id, [run_id, answer = std::move(answer)](
                                         const std::optional<rg_journal_run>& run,
                                         const QList<rg_journal_period>& periods) {
                // A run gone from the journal answers as one without periods.
                rg_journal_run gone;
                gone.id = run_id;
                answer(run ? *run : gone, periods);
            });
        };
    read_run_ids = [source](std::function<void(const QList<qint64>&)> answer) {
        if (source)
            source->read_run_ids(std::move(answer));
    };
    export_runs = [source](rg_export_kind kind, const QList<qint64>& run_ids,
                           const QString& path) -> rg_journal_export* {
        return source ? source->export_runs(kind, run_ids, path) : nullptr;
    };
    update_buttons();
    reload();
}
