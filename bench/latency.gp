# Latency distribution of (b): cumulative share of samples against latency.
# Called by bench/run with -e "service='...'; floor='...'; out='...'".
set terminal svg size 800,480 dynamic font "sans,12"
set output out
set title "From journal line to scan start, against a bare fork+exec through /bin/sh -c"
set xlabel "latency (µs, log scale)"
set ylabel "share of samples"
set logscale x
set yrange [0:1.02]
set ytics 0.1
set grid xtics mxtics ytics
set key bottom right
plot floor   using 1:(1.0) smooth cnormal with lines lw 2 title "floor: fork + exec sh -c", \
     service using 1:(1.0) smooth cnormal with lines lw 2 title "quillmere: line written → scan started"
