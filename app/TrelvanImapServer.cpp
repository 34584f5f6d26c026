#include <QApplication>

#include "app/qxMainForm.h"

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  qx::TMainForm MainForm;
  MainForm.show();
  return Application.exec();
}
