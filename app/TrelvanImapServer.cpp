#include <QApplication>

#include "app/main.h"

int main(int argc, char** argv) {
  QApplication Application(argc, argv);
  qx::TMainForm MainForm;
  MainForm.show();
  return Application.exec();
}
