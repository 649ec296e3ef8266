if(TARGET TembrixD3D11PlaybackV2)
  add_dependencies(bench_playback_av_drift TembrixD3D11PlaybackV2)
endif()
