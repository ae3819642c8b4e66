// File rows tell where the viewer stopped: their tooltip and description
// follow the session's positions.
#include "guarded.h"
#include "library_model.h"
#include "library_session.h"

void LibraryModel::follow_positions() {
    connect(&session_, &LibrarySession::positions_changed, this,
            [this](const std::vector<std::string>& keys) {
                guarded([&] {
                    // None: all of them, read as the window started. Rows ask for
                    // their tooltips and descriptions when shown; none has asked yet.
                    for (const std::string& key : keys) {
                        const QModelIndex i = index_of(key);
                        if (i.isValid())
                            emit dataChanged(i, i, {Qt::ToolTipRole, Qt::AccessibleDescriptionRole});
                    }
                });
            });
}
