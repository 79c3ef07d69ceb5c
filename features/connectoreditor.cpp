/*
 * Edits the routing and the label of one connector in a modal dialog. The controls are filled from
 * the connector as it was on opening; on OK it is fetched again by id and only those two keys are
 * changed in it. A straight route and a blank label are both expressed by leaving the key out, so
 * confirming the dialog can remove keys as well as write them.
 */
#include "app/mainwindow.h"
#include "canvas/boardcanvas.h"
#include "model/element.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

void MainWindow::editConnector(const QString& requestedId) {
    // A copy: the caller's string may change while the dialog and the save wait in event loops.
    const QString id = requestedId;
    const QJsonObject connector = canvas->byId(id);
    if (connector.value(QStringLiteral("type")).toString() != QLatin1String("connector"))
        return;

    QDialog dialog(this);
    dialog.setModal(true);
    dialog.setWindowTitle(QStringLiteral("Connector"));
    dialog.setAccessibleName(QStringLiteral("Connector"));
    dialog.setMinimumWidth(340);
    auto* layout = new QVBoxLayout(&dialog);

    auto* routingLabel = new QLabel(QStringLiteral("Routing"), &dialog);
    routingLabel->setAccessibleName(QStringLiteral("Routing"));
    layout->addWidget(routingLabel);
    auto* routing = new QComboBox(&dialog);
    routing->setAccessibleName(QStringLiteral("Routing"));
    // The second argument is the item's data, which is what gets read back after OK, so the
    // visible wording can change without affecting the result.
    routing->addItem(QStringLiteral("Straight"), QStringLiteral("straight"));
    routing->addItem(QStringLiteral("Orthogonal (elbow)"), QStringLiteral("orthogonal"));
    // The index follows the order of the two addItem calls. A missing route, or a value other than
    // orthogonal, shows as Straight, and confirming that removes the key.
    routing->setCurrentIndex(strOr(connector, QStringLiteral("route")) == QLatin1String("orthogonal") ? 1
                                                                                                      : 0);
    routingLabel->setBuddy(routing);
    layout->addWidget(routing);

    auto* labelLabel = new QLabel(QStringLiteral("Label"), &dialog);
    labelLabel->setAccessibleName(QStringLiteral("Label"));
    layout->addWidget(labelLabel);
    auto* label = new QLineEdit(strOr(connector, QStringLiteral("label")), &dialog);
    label->setPlaceholderText(QStringLiteral("Optional label"));
    label->setAccessibleName(QStringLiteral("Label"));
    labelLabel->setBuddy(label);
    layout->addWidget(label);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->setAccessibleName(QStringLiteral("Connector buttons"));
    for (QAbstractButton* b : buttons->buttons())
        b->setAccessibleName(b->text());
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (dialog.exec() != QDialog::Accepted)
        return;
    const bool orthogonal = routing->currentData().toString() == QLatin1String("orthogonal");
    const QString text = label->text().trimmed();

    // The connector as it is now: others may have changed its ends or colour, or deleted it, while
    // the dialog was open. Only the routing and the label are this dialog's to write.
    QJsonObject current = canvas->byId(id);
    // Stops before the inserts below could turn an empty object into an element with only a route
    // or a label.
    if (current.isEmpty()) {
        statusLabel->setText(QStringLiteral("The connector was deleted meanwhile"));
        return;
    }
    if (orthogonal)
        current.insert(QStringLiteral("route"), QStringLiteral("orthogonal"));
    else
        current.remove(QStringLiteral("route"));
    // The text is already trimmed, so a label of three spaces removes the key just as an empty one
    // does.
    if (text.isEmpty())
        current.remove(QStringLiteral("label"));
    else
        current.insert(QStringLiteral("label"), text);
    canvas->updateElementById(id, current);
}
