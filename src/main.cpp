// Entry point: fixes the run mode of this build and hands over to the start-up sequence.
#include "app/app.h"

#ifndef AVTO_RUN_MODE
#define AVTO_RUN_MODE 2
#endif

int main() {
  return avto::app::Main(avto::base::ProductBuild(AVTO_RUN_MODE));
}
