// The board routes. Their storage work runs on the board writer's thread, in order with the live
// relay's writes; what they decide about a live board is decided here, on the relay's thread,
// against the live copy.
#include "server/api.h"

#include "server/apireplies.h"
#include "server/metrics.h"
#include "sync/boardhistory.h"
#include "sync/boardmerge.h"

#include <QElapsedTimer>
#include <QUrlQuery>

using namespace apireply;

namespace {

using Method = QHttpServerRequest::Method;

// Carries one read from the writer's thread back to the relay's. It starts as Failed, so a call
// that gets no Boards ends in the same 503 as a failed query.
struct BoardFetch {
    Boards::Result result = Boards::Result::Failed;
    BoardRecord board;
};

} // namespace

// Picks the handler by the number of parts first and the method second. Each branch either calls
// done or moves it into one handler, then returns, so a request gets one reply. The caller must
// pass at least one part, because at(0) is read without a check.
void Api::boardRoute(const RestRequest& request, const UserRecord& user, const QStringList& parts,
                     Done done) {
    const Method method = request.method;
    // parts: [""] for /api/boards, [id], [id, "publish"], [id, "versions"], [id, "versions", vid, "restore"].
    if (parts.size() == 1 && parts.at(0).isEmpty()) {
        // The list is read straight through m_boards during this call. The other board routes go
        // through onWriter and reply from its callback.
        if (method == Method::Get)
            done(boardList(m_boards, user.orgId));
        else if (method == Method::Post)
            createBoard(request, user, std::move(done));
        else
            done(methodNotAllowed());
        return;
    }
    const QString id = parts.at(0);
    // Checked before the id reaches storage or becomes a key in m_turns. A malformed id gets the
    // same 404 as an unknown board.
    if (!validId(id)) {
        done(notFound());
        return;
    }
    if (parts.size() == 1) {
        if (method == Method::Get)
            getBoard(user, id, std::move(done));
        else if (method == Method::Put)
            putBoard(request, user, id, std::move(done));
        else
            done(methodNotAllowed());
        return;
    }
    const QString sub = parts.at(1);
    if (parts.size() == 2 && sub == QLatin1String("publish")) {
        // Both methods share one handler, which looks at the method again to tell publishing from
        // unpublishing.
        if (method == Method::Post || method == Method::Delete)
            publishBoard(request, user, id, std::move(done));
        else
            done(methodNotAllowed());
        return;
    }
    if (parts.size() == 2 && sub == QLatin1String("versions")) {
        if (method == Method::Get)
            boardVersions(user, id, std::move(done));
        else
            done(methodNotAllowed());
        return;
    }
    // The method is checked before the version id, so a GET with a malformed version id is
    // answered 405, not 404.
    if (parts.size() == 4 && sub == QLatin1String("versions") && parts.at(3) == QLatin1String("restore")) {
        if (method != Method::Post)
            done(methodNotAllowed());
        else if (!validId(parts.at(2)))
            done(notFound());
        else
            restoreBoard(request, user, id, parts.at(2), std::move(done));
        return;
    }
    // Reached by paths of the right start but the wrong length or word, for example [id,
    // "publish", "x"], which has three parts and fits no branch above.
    done(notFound());
}

// Checks the body on the calling thread, inserts the board on the writer's thread and replies 201
// from the callback. An empty body is allowed and counts as an object without a title.
void Api::createBoard(const RestRequest& request, const UserRecord& user, Done done) {
    HttpReply error;
    const auto body = bodyObject(request, true, &error);
    if (!body) {
        done(error);
        return;
    }
    const QJsonValue title = body->value(QStringLiteral("title"));
    // A missing title is undefined and passes. An explicit null is neither undefined nor a string,
    // so it is refused.
    if (!title.isUndefined() && !title.isString()) {
        done(HttpReply::detail(400, QStringLiteral("\"title\" must be a string.")));
        return;
    }
    // An undefined title converts to an empty string and passes. The size counts UTF-16 units, so
    // a character outside the basic plane counts as two.
    if (title.toString().size() > kMaxTitleLength) {
        done(HttpReply::detail(400, QStringLiteral("The title is too long.")));
        return;
    }
    // Only a missing title gets the default; a title sent as "" is stored empty.
    const QString stored = title.isString() ? title.toString() : QStringLiteral("Untitled board");
    // The work runs after this function may have returned, so both lambdas own copies instead of
    // referring to user or body. Without Boards the id stays empty, which the callback answers
    // with 503.
    onWriter(
        [orgId = user.orgId, stored](Accounts*, Boards* boards) {
            return boards ? boards->create(orgId, stored) : std::optional<QString>();
        },
        [title = title.toString(), done = std::move(done)](const std::optional<QString>& id) {
            if (!id) {
                done(unavailable());
                return;
            }
            done(HttpReply::json({{QStringLiteral("id"), *id}, {QStringLiteral("title"), title}}, 201));
        });
}

// Reads the stored board on the writer's thread, behind the writes queued before it, and hands a
// copy to then. The record holds nothing useful unless the result is Ok, so callers must test that
// first.
void Api::readBoard(const QString& orgId, const QString& id, BoardRead then) {
    onWriter(
        [orgId, id](Accounts*, Boards* boards) {
            BoardFetch fetch;
            if (boards)
                fetch.result = boards->get(orgId, id, &fetch.board);
            return fetch;
        },
        [then = std::move(then)](const BoardFetch& fetch) { then(fetch.result, fetch.board); });
}

// Brings a stored record up to what participants see. With a live copy, the elements and versions
// come from it and live becomes true. Without one, the stored operation versions are turned into
// the same "seq" and "versions" fields. A board with neither gets nothing added here. The title
// stays the stored one in every case.
void Api::overlayLive(BoardRecord* board, QJsonObject* versions, bool* live) const {
    // Live edits reach the board row after a short delay; whoever opens the board now sees them.
    *live = m_liveElements && m_liveElements(board->id, &board->elements, versions);
    if (*live) {
        // The elements were just replaced by the live ones, so the revision must come from the
        // same place. Keeping the row's older number would pair new elements with an old revision
        // and mislead later saves that name it.
        board->revision = versions->value(QStringLiteral("revision")).toInteger();
    } else if (!board->opVersions.isEmpty()) {
        // The board goes live again with the versions it had, which later operations must pass.
        MergedBoard merged(board->elements);
        merged.restoreVersions(board->opVersions);
        // JSON numbers are passed as doubles here, which hold whole numbers exactly up to 2^53.
        versions->insert(QStringLiteral("seq"), double(merged.highestVersion()));
        versions->insert(QStringLiteral("versions"), merged.versionTable());
    }
}

// Reads the row, lays the live copy over it and replies with the result, so the elements, the
// revision and the ETag describe one state.
void Api::getBoard(const UserRecord& user, const QString& id, Done done) {
    readBoard(user.orgId, id, [this, id, done = std::move(done)](Boards::Result result, BoardRecord board) {
        if (result != Boards::Result::Ok) {
            done(fromResult(result));
            return;
        }
        QJsonObject versions;
        bool live = false;
        overlayLive(&board, &versions, &live);
        QJsonObject reply{{QStringLiteral("id"), board.id},
                          {QStringLiteral("title"), board.title},
                          {QStringLiteral("elements"), board.elements},
                          {QStringLiteral("element_count"), board.elements.size()},
                          {QStringLiteral("revision"), double(board.revision)}};
        // Empty when the board is not live and has no stored operation versions; the reply then
        // leaves out both live fields.
        if (!versions.isEmpty()) {
            reply.insert(QStringLiteral("live_seq"), versions.value(QStringLiteral("seq")));
            reply.insert(QStringLiteral("live_versions"), versions.value(QStringLiteral("versions")));
        }
        // A save from this copy may name its revision; the history must know it.
        m_histories.sync(id, board.revision, board.elements);
        // The client can send this ETag back as If-Match, which is how putBoard learns what copy a
        // save started from.
        done(withRevision(HttpReply::json(reply), board.revision));
    });
}

// Checks the whole body first, then leaves the choice of what to store to decide, which runs once
// the board's turn comes. There are three cases: with If-Match the caller's changes are merged
// into the current board, a participant's save marked live stores the live copy, and any other
// save stores the body as sent.
void Api::putBoard(const RestRequest& request, const UserRecord& user, const QString& id, Done done) {
    HttpReply error;
    // A save needs its fields, so an empty body is refused here, unlike in the create, publish and
    // restore routes.
    const auto body = bodyObject(request, false, &error);
    if (!body) {
        done(error);
        return;
    }
    const QJsonValue title = body->value(QStringLiteral("title"));
    const QJsonValue elements = body->value(QStringLiteral("elements"));
    if (!title.isString() || !elements.isArray()) {
        done(HttpReply::detail(
            400, QStringLiteral("The body needs \"title\" (a string) and \"elements\" (an array).")));
        return;
    }
    if (title.toString().size() > kMaxTitleLength) {
        done(HttpReply::detail(400, QStringLiteral("The title is too long.")));
        return;
    }
    const QJsonArray list = elements.toArray();
    // One entry that is not an object refuses the whole save before anything is queued, so the
    // merge and the storage code get objects only.
    for (const QJsonValue& el : list) {
        if (!el.isObject()) {
            done(HttpReply::detail(400, QStringLiteral("Every entry of \"elements\" must be an object.")));
            return;
        }
    }
    // The mark matters only for a request without If-Match, since decide looks at If-Match first.
    const bool markedLive =
        QUrlQuery(request.url).queryItemValue(QStringLiteral("live")) == QLatin1String("1");
    // Runs later on the relay's thread, with the live copy already laid over board. It captures by
    // value because request and user may be gone by then.
    const auto decide = [this, ifMatch = request.ifMatch, markedLive, user, id, title = title.toString(),
                         list](const BoardRecord& board, bool isLive) {
        Replacement plan;
        QJsonArray stored = list;
        QString savedBy;
        if (!ifMatch.isEmpty()) {
            // Only what the saver changed since its copy's revision goes onto the board as it is now.
            const BoardHistory& history = m_histories.sync(id, board.revision, board.elements);
            // A value that is no revision and a revision the history does not know end the same
            // way: there is no base to compare with. The 412 carries the current title, elements
            // and revision, so the client can start again from them without another read.
            const std::optional<qint64> base = taggedRevision(ifMatch);
            if (!base || !history.knows(*base)) {
                plan.refusal = withRevision(
                    HttpReply::json({{QStringLiteral("error"),
                                      QStringLiteral("The board has changed since this copy was loaded.")},
                                     {QStringLiteral("revision"), double(board.revision)},
                                     {QStringLiteral("title"), board.title},
                                     {QStringLiteral("elements"), board.elements}},
                                    412),
                    board.revision);
                return plan;
            }
            // With a base equal to the current revision nothing happened in between, and the list
            // is stored as sent. With base 5 and a board at 8, the changes from 5 to the sent list
            // are merged into the elements of 8.
            if (*base != board.revision)
                stored = mergeSave(board.elements, list, history, *base);
        } else if (markedLive) {
            // A participant's save repeats what its operations brought, and others' operations may
            // have arrived since: the live copy is what gets stored.
            savedBy = user.id;
            // Both conditions must hold. If the board is not live, or the callback does not
            // confirm this user, the body itself is stored, still with the user's id as savedBy.
            if (isLive && m_savesAsParticipant && m_savesAsParticipant(id, user.id))
                stored = board.elements;
        }
        // The live copy can be ahead of the row, and the new revision must pass both. With the row
        // at 12 and the live copy at 15, storage numbers this write 16.
        const qint64 after = board.revision;
        // Runs on the writer's thread, so it captures values only and leaves the members of Api
        // alone; those are used in plan.stored, back on the relay's thread.
        plan.write = [orgId = user.orgId, id, title, stored, after](Boards& boards, qint64 epoch) {
            BoardWrite write;
            QElapsedTimer timer;
            timer.start();
            write.result = boards.replace(orgId, id, title, stored, after, &write.revision, epoch);
            // Nanoseconds to seconds. The timer starts on the writer's thread, so the wait in its
            // queue is not part of the figure.
            write.seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            return write;
        };
        // Called by replaceHere only when the write ended Ok. It passes the new state to the live
        // side, records it in the history and builds the reply.
        plan.stored = [this, id, list, stored, savedBy, after,
                       before = board.elements](const BoardWrite& write) {
            m_metrics.saveObserved(write.seconds);
            if (m_boardReplaced)
                m_boardReplaced(id, stored, write.revision, savedBy);
            // The history is first brought to the state the write started from and then given the
            // new one. The order matters: a later save may name either revision as its base.
            m_histories.sync(id, after, before).recordBoard(write.revision, stored);
            QJsonObject reply{{QStringLiteral("id"), id},
                              {QStringLiteral("element_count"), stored.size()},
                              {QStringLiteral("revision"), double(write.revision)}};
            // The elements go back only when a merge or the live copy made them differ from the
            // body; otherwise the caller already holds what was stored.
            if (stored != list)
                reply.insert(QStringLiteral("elements"), stored);
            return withRevision(HttpReply::json(reply), write.revision);
        };
        return plan;
    };
    replaceInTurn(request, user.orgId, id, decide, std::move(done));
}

// Uses the same path as putBoard, but the elements come from storage: boards.restore fills
// write.elements on the writer's thread and plan.stored reads them afterwards. The body must be
// empty or an object, and its content is not used.
void Api::restoreBoard(const RestRequest& request, const UserRecord& user, const QString& id,
                       const QString& versionId, Done done) {
    HttpReply error;
    if (!bodyObject(request, true, &error)) {
        done(error);
        return;
    }
    // No refusal is set and the live flag is ignored, so a restore replaces the board whatever has
    // changed since the caller loaded it.
    const auto decide = [this, orgId = user.orgId, id, versionId](const BoardRecord& board, bool) {
        Replacement plan;
        const qint64 after = board.revision;
        plan.write = [orgId, id, versionId, after](Boards& boards, qint64 epoch) {
            BoardWrite write;
            write.result =
                boards.restore(orgId, id, versionId, after, &write.elements, &write.revision, epoch);
            return write;
        };
        plan.stored = [this, id, after, before = board.elements](const BoardWrite& write) {
            if (m_boardReplaced)
                m_boardReplaced(id, write.elements, write.revision, QString());
            m_histories.sync(id, after, before).recordBoard(write.revision, write.elements);
            QJsonObject reply{{QStringLiteral("id"), id},
                              {QStringLiteral("elements"), write.elements},
                              {QStringLiteral("revision"), double(write.revision)}};
            // The participants got the restore as operations; the caller's own next operations
            // must be numbered after them.
            QJsonArray live;
            QJsonObject versions;
            // Asked after m_boardReplaced has run, so the sequence number is read behind the
            // restore. The elements fetched into live are dropped; only "seq" is used.
            if (m_liveElements && m_liveElements(id, &live, &versions))
                reply.insert(QStringLiteral("live_seq"), versions.value(QStringLiteral("seq")));
            return withRevision(HttpReply::json(reply), write.revision);
        };
        return plan;
    };
    replaceInTurn(request, user.orgId, id, decide, std::move(done));
}

// Settles where a replacement may be written before it joins the board's queue. Without
// m_placeWrite it is written here at once. Otherwise the place decides: written here, passed to
// the owning node, or refused.
void Api::replaceInTurn(const RestRequest& request, const QString& orgId, const QString& id,
                        DecideReplacement decide, Done done) {
    if (!m_placeWrite) {
        replaceHere(orgId, id, WritePlace{}, std::move(decide), std::move(done));
        return;
    }
    // The callback may run after this call returns, so it holds its own copy of the request, the
    // decision and done.
    m_placeWrite(id, [this, request, orgId, id, decide = std::move(decide),
                      done = std::move(done)](const WritePlace& place) {
        switch (place.kind) {
        case WritePlace::Kind::Here:
            replaceHere(orgId, id, place, decide, done);
            return;
        case WritePlace::Kind::Owner:
            // A request passed on once is never passed again, so two nodes that disagree about the
            // owner for a moment cannot bounce it between them.
            if (m_passRequest && !QUrlQuery(request.url).hasQueryItem(QStringLiteral("passed"))) {
                // done goes along with the request, so this path must not reply itself.
                m_passRequest(request, place.ownerNode, done);
                return;
            }
            // No way to pass the request on, or it was passed already: it falls through to the
            // refusal below.
            break;
        case WritePlace::Kind::Unavailable:
            break;
        }
        // Fenced is not NotFound, so fromResult turns it into a 503 with Retry-After and the
        // client can ask again.
        done(fromResult(Boards::Result::Fenced));
    });
}

// Runs one replacement from start to end: wait for the turn, read on the writer's thread, decide
// on the relay's, write on the writer's, then finish and reply on the relay's. The three exits
// below each call finished once and done once. An exit that missed finished would block every
// later replacement of this board.
void Api::replaceHere(const QString& orgId, const QString& id, const WritePlace& place,
                      DecideReplacement decide, Done done) {
    // A lease taken for this write is given back once it is done, however it ends.
    const auto finishedWrite = [this, id, leased = place.leased] {
        if (leased && m_writeDone)
            m_writeDone(id);
    };
    // The epoch travels with the turn down to the write, where storage compares it with the board
    // row. If ownership has moved while this waited, the write comes back Fenced.
    inTurn(id, [this, orgId, id, epoch = place.epoch, finishedWrite, decide = std::move(decide),
                done = std::move(done)](std::function<void()> turnFinished) {
        // The lease goes back before the turn ends, because ending the turn can start the next
        // replacement inside that very call.
        const auto finished = [turnFinished, finishedWrite] {
            finishedWrite();
            turnFinished();
        };
        // The read happens inside the turn, so it sees what the previous replacement of this board
        // stored.
        readBoard(orgId, id, [=](Boards::Result result, BoardRecord board) {
            if (result != Boards::Result::Ok) {
                finished();
                done(fromResult(result));
                return;
            }
            QJsonObject versions;
            bool live = false;
            overlayLive(&board, &versions, &live);
            const Replacement plan = decide(board, live);
            // A refusal leaves before the board is held or anything is queued, so there is no hold
            // to release.
            if (plan.refusal) {
                finished();
                done(*plan.refusal);
                return;
            }
            // Asked for in the same call as the decision, before the write is queued. The result
            // is kept so that the hold is released only if it was granted.
            const bool held = m_holdBoard && m_holdBoard(id);
            onWriter([write = plan.write, epoch](
                         Accounts*, Boards* boards) { return boards ? write(*boards, epoch) : BoardWrite{}; },
                     [=](const BoardWrite& written) {
                         // plan.stored runs before the hold is released and the turn ends, so the
                         // next replacement decides on a board that already includes this one.
                         const HttpReply reply = written.result == Boards::Result::Ok
                                                     ? plan.stored(written)
                                                     : fromResult(written.result);
                         if (held && m_releaseBoard)
                             m_releaseBoard(id);
                         finished();
                         done(reply);
                     });
        });
    });
}

// Lists the stored versions only; the live copy is not consulted. They keep the order
// Boards::versions gives them, newest first.
void Api::boardVersions(const UserRecord& user, const QString& id, Done done) {
    struct Listed {
        Boards::Result result = Boards::Result::Failed;
        QVector<VersionRecord> versions;
    };
    onWriter(
        [orgId = user.orgId, id](Accounts*, Boards* boards) {
            Listed listed;
            if (boards)
                listed.result = boards->versions(orgId, id, &listed.versions);
            return listed;
        },
        [done = std::move(done)](const Listed& listed) {
            if (listed.result != Boards::Result::Ok) {
                done(fromResult(listed.result));
                return;
            }
            QJsonArray list;
            for (const VersionRecord& v : listed.versions) {
                list.append(QJsonObject{{QStringLiteral("vid"), v.vid},
                                        {QStringLiteral("ts"), Boards::formatTimestamp(v.tsMs)},
                                        {QStringLiteral("element_count"), v.elementCount}});
            }
            done(HttpReply::json({{QStringLiteral("versions"), list}}));
        });
}

// Turns the public link on for POST and off for DELETE. Only a POST has its body checked, and the
// content is not used beyond that.
void Api::publishBoard(const RestRequest& request, const UserRecord& user, const QString& id, Done done) {
    const bool publish = request.method == Method::Post;
    if (publish) {
        HttpReply error;
        if (!bodyObject(request, true, &error)) {
            done(error);
            return;
        }
    }
    struct Published {
        Boards::Result result = Boards::Result::Failed;
        QString token;
    };
    onWriter(
        [orgId = user.orgId, id, publish](Accounts*, Boards* boards) {
            // The token is filled only when publishing. Unpublishing leaves it empty and the reply
            // is just an "ok".
            Published out;
            if (boards)
                out.result = publish ? boards->publish(orgId, id, &out.token) : boards->unpublish(orgId, id);
            return out;
        },
        [publish, done = std::move(done)](const Published& out) {
            if (out.result != Boards::Result::Ok)
                done(fromResult(out.result));
            else if (publish)
                done(HttpReply::json({{QStringLiteral("token"), out.token}}));
            else
                done(HttpReply::json({{QStringLiteral("ok"), true}}));
        });
}

// Runs the tasks of one board one after another, while other boards go on independently. The head
// of the queue is the task now running, so a size of 1 after the append means the board was idle.
// With A running, B makes the size 2 and waits until A reports its end. A task must call its
// function exactly once.
void Api::inTurn(const QString& boardId, Turn task) {
    // This reference must not be used after nextTurn, which can erase the entry when the task
    // finishes inside the call.
    QVector<Turn>& queue = m_turns[boardId];
    queue.append(std::move(task));
    if (queue.size() == 1)
        nextTurn(boardId);
}

// Starts the task at the head but leaves it in the queue, so inTurn sees the board as busy until
// the task reports its end.
void Api::nextTurn(const QString& boardId) {
    const auto it = m_turns.constFind(boardId);
    if (it == m_turns.constEnd() || it->isEmpty())
        return;
    // A copy: without a writer thread the task finishes, and the queue changes, inside the call.
    const Turn task = it->first();
    // The queue is looked up again because m_turns may have changed while the task ran, which
    // would leave an older iterator invalid.
    task([this, boardId] {
        const auto mine = m_turns.find(boardId);
        if (mine == m_turns.end())
            return;
        // Removes the task that just ended. An emptied queue is erased, so m_turns holds entries
        // only for boards with work; otherwise the next task starts from here.
        mine->removeFirst();
        if (mine->isEmpty())
            m_turns.erase(mine);
        else
            nextTurn(boardId);
    });
}
